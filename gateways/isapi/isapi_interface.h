// The ISAPI extension interface as extensions built for this server see it:
// the published types with 32-bit DWORD and int BOOL, laid out with the
// natural alignment of 64-bit pointers. Extensions include this header too
// (it needs nothing of the server), so the layout checks below guard both
// sides of the contract.
#pragma once

#include <cstddef>
#include <cstdint>

using DWORD = uint32_t;
using BOOL = int;
using CHAR = char;
using BYTE = unsigned char;
using LPSTR = char*;
using LPCSTR = const char*;
using LPBYTE = BYTE*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using HCONN = void*;

constexpr DWORD HSE_VERSION_MAJOR = 6;
constexpr DWORD HSE_VERSION_MINOR = 0;
constexpr DWORD HSE_LOG_BUFFER_LEN = 80;
constexpr DWORD HSE_MAX_EXT_DLL_NAME_LEN = 256;
// The path field of HSE_URL_MAPEX_INFO.
constexpr DWORD HSE_MAPEX_PATH_LEN = 1024;

// Results of HttpExtensionProc.
constexpr DWORD HSE_STATUS_SUCCESS = 1;
constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
constexpr DWORD HSE_STATUS_PENDING = 3;
constexpr DWORD HSE_STATUS_ERROR = 4;

// Request codes of ServerSupportFunction.
constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;
constexpr DWORD HSE_REQ_SEND_URL = 2;
constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;
constexpr DWORD HSE_REQ_MAP_URL_TO_PATH = 1001;
constexpr DWORD HSE_REQ_GET_SSPI_INFO = 1002;
constexpr DWORD HSE_APPEND_LOG_PARAMETER = 1003;
constexpr DWORD HSE_REQ_IO_COMPLETION = 1005;
constexpr DWORD HSE_REQ_TRANSMIT_FILE = 1006;
constexpr DWORD HSE_REQ_REFRESH_ISAPI_ACL = 1007;
constexpr DWORD HSE_REQ_IS_KEEP_CONN = 1008;
constexpr DWORD HSE_REQ_ASYNC_READ_CLIENT = 1010;
constexpr DWORD HSE_REQ_GET_IMPERSONATION_TOKEN = 1011;
constexpr DWORD HSE_REQ_MAP_URL_TO_PATH_EX = 1012;
constexpr DWORD HSE_REQ_ABORTIVE_CLOSE = 1014;
constexpr DWORD HSE_REQ_GET_CERT_INFO_EX = 1015;
constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016;
constexpr DWORD HSE_REQ_CLOSE_CONNECTION = 1017;
constexpr DWORD HSE_REQ_IS_CONNECTED = 1018;
constexpr DWORD HSE_REQ_EXTENSION_TRIGGER = 1020;
constexpr DWORD HSE_REQ_VECTOR_SEND = 1022;
constexpr DWORD HSE_REQ_MAP_UNICODE_URL_TO_PATH = 1023;
constexpr DWORD HSE_REQ_MAP_UNICODE_URL_TO_PATH_EX = 1024;
constexpr DWORD HSE_REQ_EXEC_URL = 1026;
constexpr DWORD HSE_REQ_GET_EXEC_URL_STATUS = 1027;
constexpr DWORD HSE_REQ_SEND_CUSTOM_ERROR = 1028;
constexpr DWORD HSE_REQ_IS_IN_PROCESS = 1030;

// Flags of TerminateExtension.
constexpr DWORD HSE_TERM_ADVISORY_UNLOAD = 1;
constexpr DWORD HSE_TERM_MUST_UNLOAD = 2;

// HSE_URL_MAPEX_INFO's dwFlags: the path may be read.
constexpr DWORD HSE_URL_FLAGS_READ = 1;

// DllMain's reasons as this server numbers its four moments.
constexpr DWORD VORNA_ISAPI_PROCESS_ATTACH = 0;
constexpr DWORD VORNA_ISAPI_THREAD_ATTACH = 1;
constexpr DWORD VORNA_ISAPI_THREAD_DETACH = 2;
constexpr DWORD VORNA_ISAPI_PROCESS_DETACH = 3;

struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode;
  CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes;
  DWORD cbAvailable;
  LPBYTE lpbData;
  LPSTR lpszContentType;
  BOOL (*GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                                LPDWORD lpdwDataType);
};

struct HSE_SEND_HEADER_EX_INFO {
  LPCSTR pszStatus;
  LPCSTR pszHeader;
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
};

struct HSE_URL_MAPEX_INFO {
  CHAR lpszPath[HSE_MAPEX_PATH_LEN];
  DWORD dwFlags;
  DWORD cchMatchingPath;
  DWORD cchMatchingURL;
  DWORD dwReserved1;
  DWORD dwReserved2;
};

// The entry points an extension exports (extern "C", these names).
using PFN_GETEXTENSIONVERSION = BOOL (*)(HSE_VERSION_INFO* pVer);
using PFN_HTTPEXTENSIONPROC = DWORD (*)(EXTENSION_CONTROL_BLOCK* pECB);
using PFN_TERMINATEEXTENSION = BOOL (*)(DWORD dwFlags);
using PFN_DLLMAIN = BOOL (*)(void* hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

// An extension compiled against another layout would read every field
// after the first difference from the wrong place.
static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(EXTENSION_CONTROL_BLOCK) == 192);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbSize) == 0);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, dwVersion) == 4);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ConnID) == 8);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode) == 16);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData) == 20);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod) == 104);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszQueryString) == 112);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathInfo) == 120);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathTranslated) == 128);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 136);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable) == 140);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpbData) == 144);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszContentType) == 152);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == 160);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, WriteClient) == 168);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ReadClient) == 176);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction) == 184);
static_assert(sizeof(HSE_VERSION_INFO) == 260);
static_assert(offsetof(HSE_SEND_HEADER_EX_INFO, cchStatus) == 16 && sizeof(HSE_SEND_HEADER_EX_INFO) == 32);
static_assert(offsetof(HSE_URL_MAPEX_INFO, dwFlags) == 1024 && sizeof(HSE_URL_MAPEX_INFO) == 1044);
