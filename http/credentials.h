// Basic authentication as the engine offers it to access control and the
// console: the challenge, the split of the "authorization" header, the
// recording of the authenticated user, and the reading of a Basic token.
//
// A Basic token is client input: it is read strictly, and a token that is
// not clean base64 of "user:password" counts as no credentials at all.
#pragma once

struct vorna_string;
struct vorna_trans;

// Status 401 and the kept header WWW-Authenticate "Basic Realm=" with the
// realm (UTF-8) in ISO-8859-1, "?" for characters above 255, in double
// quotes; being kept, the header survives the error page.
int vorna_trans_basic_challenge(vorna_trans* trans, const char* realm);

// Splits the "authorization" request header into the scheme (its first
// word) and the credentials (the rest, inner blanks kept). Without the
// header both strings stay as they were and the result is 1.
int vorna_trans_authorization(vorna_trans* trans, vorna_string* scheme, vorna_string* credentials);

// Records the authentication type and the user name, the latter converted
// from UTF-8 to ISO-8859-1 with "?" for characters above 255.
int vorna_trans_set_auth(vorna_trans* trans, const char* type, const char* user);

// The user name and password of a Basic token, appended to the two strings
// (either may be null). 0 with EINVAL when the token is not padded base64
// of the standard alphabet, or its text holds no ":" or a NUL byte; the
// strings are then unchanged.
int vorna_http_basic_decode(const vorna_string* token, vorna_string* user, vorna_string* password);

// The token a browser would have sent for the same credentials in
// ISO-8859-1: the decoded bytes taken as UTF-8 ("?" for characters above
// 255), encoded again as padded base64 and appended to out. 0 with EINVAL
// for a token vorna_http_basic_decode refuses.
int vorna_http_basic_latin1_token(const vorna_string* token, vorna_string* out);
