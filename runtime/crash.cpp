/*
 * Turns a fatal signal into a text report and ends the process. Installation stores the report
 * settings in one process-wide state, warms up the stack walker and registers the handler, so it
 * has to come before the first fault. On a signal the handler takes the lock, collects the stack
 * into the shared frame array, lines it up on the interrupted instruction and passes it to the
 * report writer, which formats the header into the shared buffer and sends the symbolised frames
 * straight to the file. Formatting goes through a small bounded text writer instead of stdio, and
 * the date is computed by integer arithmetic alone.
 */
#include "runtime/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "runtime/version.h"

namespace {

#if defined(__x86_64__)
constexpr const char* architecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* architecture = "aarch64";
#else
constexpr const char* architecture = "unknown";
#endif

constexpr const char* builtin_banner =
    "************************************************************\n"
    "This is a crash report. It only contains information about\n"
    "the reason of the crash you have experienced.\n"
    "It does not include any private information.\n"
    "\n"
    "Please send this file unchanged to our support, so that we can\n"
    "improve the software and fix the causes of this crash.\n"
    "\n"
    "Thank you in advance.\n";

// The conversions here must match, in order and type, the ten arguments passed in
// vorna_thread_fault_handler: format_into takes each one off the argument list by its letter
// alone. The last address is where a known function sits in this run, which gives the other
// addresses a point of comparison.
constexpr const char* report_format =
    "%s\nArchitecture: %s\t%s\nDate: %s\tExtra info: %s\nFault no: %d\tcode: %d\t%s\n"
    "Fault address: %p\nReference (vorna_thread_fault_handler): %p\n";

// A sentinel for the code column; it must differ from the si_code values used in the coded rows,
// or such a row would match every code.
constexpr int any_code = -0x7fffffff;

struct signal_text {
  int signal_number;
  int code;  // any_code: every code
  const char* text;
};

// First match wins, so each signal's catch-all row follows its coded rows.
constexpr signal_text signal_texts[] = {
    {SIGINT, any_code, "SIGINT"},
    {SIGILL, ILL_ILLOPC, "SIGILL: illegal opcode"},
    {SIGILL, ILL_ILLTRP, "SIGILL: illegal trap"},
    {SIGILL, ILL_PRVOPC, "SIGILL: privileged opcode"},
    {SIGILL, ILL_ILLOPN, "SIGILL: illegal operand"},
    {SIGILL, ILL_ILLADR, "SIGILL: illegal addressing mode"},
    {SIGILL, ILL_PRVREG, "SIGILL: privileged register"},
    {SIGILL, ILL_COPROC, "SIGILL: coprocessor error"},
    {SIGILL, ILL_BADSTK, "SIGILL: internal stack error"},
    {SIGILL, any_code, "SIGILL"},
    {SIGABRT, any_code, "SIGABRT"},
    {SIGFPE, FPE_FLTDIV, "SIGFPE: floating-point divide by zero"},
    {SIGFPE, FPE_FLTOVF, "SIGFPE: floating-point overflow"},
    {SIGFPE, FPE_FLTUND, "SIGFPE: floating-point underflow"},
    {SIGFPE, FPE_FLTRES, "SIGFPE: floating-point inexact result"},
    {SIGFPE, FPE_FLTINV, "SIGFPE: floating-point invalid operation"},
    {SIGFPE, FPE_FLTSUB, "SIGFPE: subscript out of range"},
    {SIGFPE, FPE_INTDIV, "SIGFPE: integer divide by zero"},
    {SIGFPE, FPE_INTOVF, "SIGFPE: integer overflow"},
    {SIGFPE, any_code, "SIGFPE"},
    {SIGSEGV, any_code, "SIGSEGV"},
    {SIGTERM, any_code, "SIGTERM"},
};

constexpr const char* weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Process-wide; the buffers are shared by every report and the lock keeps a
// second faulting thread out until the first has ended the process.
struct crash_state {
  const char* report_path = nullptr;
  const char* dump_path = nullptr;
  const char* extra_info = nullptr;
  // Recursive because the signal handler holds it while calling vorna_thread_fault_handler, which
  // locks it again; a plain mutex would deadlock there.
  pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  void* frames[VORNA_CRASH_FRAME_CAPACITY] = {};
  char report[VORNA_CRASH_REPORT_BUFFER] = {};
  char date[40] = {};
};

crash_state crash;

constexpr int fatal_signals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS};

// Bounded text output into a caller's buffer, always terminated.
class text_sink {
 public:
  text_sink(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_) buffer_[0] = '\0';
  }
  void put(char c) {
    // One byte stays reserved for the terminator, so a 40-byte buffer holds at most 39 characters
    // and the rest is dropped silently. A size of zero stores nothing.
    if (length_ + 1 >= size_) return;
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
  }
  void put(const char* text) {
    for (; *text; ++text) put(*text);
  }
  // Digits come out lowest first and are then emitted backwards, with zeros added up to
  // min_digits: 7 with a minimum of 2 gives "07". The 24-byte array covers 64-bit values in base
  // 10 (20 digits) and base 16 (16 digits), but not in base 2.
  void put_number(uint64_t value, unsigned base, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value);
    while (n < min_digits && n < int(sizeof digits)) digits[n++] = '0';
    while (n) put(digits[--n]);
  }
  void put_signed(int64_t value) {
    if (value < 0) put('-');
    // Negating in unsigned arithmetic keeps INT64_MIN defined, where -value would overflow.
    put_number(value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value), 10);
  }
  size_t length() const { return length_; }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
};

// Handles one letter after the percent sign, with no widths, flags or length modifiers. A new
// conversion must take exactly the type its caller passes, or every later argument is misread.
void format_into(text_sink& sink, const char* format, va_list arguments) {
  for (const char* p = format; *p; ++p) {
    // A percent sign that ends the format is printed as it stands; stepping past it would read
    // beyond the terminator.
    if (*p != '%' || !p[1]) {
      sink.put(*p);
      continue;
    }
    switch (*++p) {
      case 's': {
        const char* text = va_arg(arguments, const char*);
        sink.put(text ? text : "(null)");
        break;
      }
      case 'd': sink.put_signed(va_arg(arguments, int)); break;
      case 'u': sink.put_number(va_arg(arguments, unsigned), 10); break;
      case 'x': sink.put_number(va_arg(arguments, unsigned), 16); break;
      case 'p':
        sink.put("0x");
        sink.put_number(reinterpret_cast<uintptr_t>(va_arg(arguments, void*)), 16);
        break;
      case '%': sink.put('%'); break;
      // An unknown conversion is echoed and takes no argument off the list.
      default:
        sink.put('%');
        sink.put(*p);
    }
  }
}

// Continues after short writes and retries when a signal interrupts the call. A result of zero
// counts as failure, so the loop cannot spin without progress.
int write_all(int descriptor, const char* bytes, size_t length) {
  while (length) {
    ssize_t n = write(descriptor, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    bytes += n;
    length -= size_t(n);
  }
  return 1;
}

// Answers null without a machine context or on a platform not covered here; vorna_crash_backtrace
// then returns the stack as it was walked, without lining it up.
void* interrupted_instruction(void* machine_context) {
  if (!machine_context) return nullptr;
  auto* context = static_cast<ucontext_t*>(machine_context);
#if defined(__linux__) && defined(__x86_64__)
  return reinterpret_cast<void*>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
  return reinterpret_cast<void*>(context->uc_mcontext.pc);
#else
  (void)context;
  return nullptr;
#endif
}

int find_frame(void* const* frames, int count, const void* address) {
  for (int i = 0; i < count; ++i)
    if (frames[i] == address) return i;
  return -1;
}

}  // namespace

int vorna_crash_handler_install(uint32_t, const char* report_path, const char* dump_path, const char* extra_info) {
  crash.report_path = report_path;
  crash.dump_path = dump_path;
  crash.extra_info = extra_info;
  // Read now, so that the handler finds the name made.
  vorna_runtime_system_name();
  // Read now, so that the handler finds the name made.
  vorna_runtime_system_name();
  // The first stack walk loads the unwinder, which allocates; a signal
  // handler must find it loaded already. Descriptor -1 prints nothing.
  int count = backtrace(crash.frames, VORNA_CRASH_FRAME_CAPACITY);
  backtrace_symbols_fd(crash.frames, count, -1);
  struct sigaction action {};
  action.sa_sigaction = vorna_crash_signal_handler;
  // Blocks the other blockable signals on this thread while the handler runs, so that none of
  // their handlers interrupts a report half way.
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  // A failure stops the loop at once, and the signals registered before it keep the new handler.
  for (int signal_number : fatal_signals)
    if (sigaction(signal_number, &action, nullptr) != 0) return 0;
  return 1;
}

void vorna_crash_signal_handler(int signal_number, siginfo_t* information, void* machine_context) {
  // Not released here: the process ends with the lock held.
  pthread_mutex_lock(&crash.lock);
  int count = vorna_crash_backtrace(crash.frames, VORNA_CRASH_FRAME_CAPACITY, machine_context, 0);
  // Skipping the handler's slots makes the printed stack begin at the interrupted instruction
  // whenever that instruction is known.
  vorna_thread_fault_handler(information, crash.frames + VORNA_CRASH_HANDLER_FRAMES,
                             count - VORNA_CRASH_HANDLER_FRAMES, crash.report_path, nullptr);
  // The parent sees 127; the signal number rides in the bits above.
  _exit((signal_number << 8) | 127);
}

int vorna_crash_backtrace(void** frames, int capacity, void* machine_context, int skip) {
  if (!frames || capacity < 1) return 0;
  int count = backtrace(frames, capacity);
  int slot = skip + VORNA_CRASH_HANDLER_FRAMES;
  void* instruction = interrupted_instruction(machine_context);
  if (slot < 0 || slot >= capacity || !instruction) return count;
  // The unwinder steps through the signal frame onto the interrupted
  // instruction itself; how many handler frames precede it varies with
  // inlining, so its callers are lined up behind the fixed slot.
  int found = find_frame(frames, count, instruction);
  if (found < 0) {
    // The walk missed the instruction, so it overwrites whatever the slot held. The count grows to
    // include the slot if the walk ended before it.
    frames[slot] = instruction;
    return count > slot ? count : slot + 1;
  }
  // With skip 0 the slot is 4. If 10 frames were walked and the instruction was found at index 2,
  // its 7 callers move from 3..9 to 5..11 and the answer is 12.
  int callers = count - found - 1;
  // Moving callers to higher slots could run past the array: at capacity 128 and slot 4 there is
  // room for 123.
  if (callers > capacity - slot - 1) callers = capacity - slot - 1;
  // The source and destination ranges can overlap, which memcpy does not allow. The move also has
  // to come before the slot is written, since the slot may still hold one of the callers.
  memmove(frames + slot + 1, frames + found + 1, size_t(callers) * sizeof(void*));
  frames[slot] = instruction;
  return slot + 1 + callers;
}

void vorna_thread_fault_handler(const siginfo_t* information, void* const* frames, int count, const char* report_path,
                                const char* banner) {
  if (!information || !frames || count < 1 || !report_path) return;
  // Needed for direct callers too, since the date and report buffers are shared; inside the signal
  // handler this is a second, nested lock.
  pthread_mutex_lock(&crash.lock);
  int descriptor = open(report_path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The seek also rejects descriptors without a position, such as a pipe, so no report is written
  // to them.
  if (descriptor >= 0 && lseek(descriptor, 0, SEEK_END) >= 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    vorna_crash_format_date(now.tv_sec, crash.date, sizeof crash.date);
    vorna_crash_write(descriptor, crash.report, report_format, banner ? banner : builtin_banner, architecture,
                      vorna_runtime_system_name(), crash.date, crash.extra_info ? crash.extra_info : "", information->si_signo,
                      information->si_code, vorna_crash_signal_text(information), information->si_addr,
                      reinterpret_cast<void*>(&vorna_thread_fault_handler));
    // Goes directly to the descriptor, so the length of the stack is not limited by the report
    // buffer.
    backtrace_symbols_fd(const_cast<void**>(frames), count, descriptor);
    write_all(descriptor, "\n\n", 2);
  }
  if (descriptor >= 0) close(descriptor);
  pthread_mutex_unlock(&crash.lock);
}

const char* vorna_crash_signal_text(const siginfo_t* information) {
  if (information) {
    for (const signal_text& row : signal_texts) {
      if (row.signal_number != information->si_signo) continue;
      if (row.code == any_code || row.code == information->si_code) return row.text;
    }
  }
  return "Unknown signal";
}

int vorna_crash_write(int descriptor, char* buffer, const char* format, ...) {
  if (!buffer || !format) return 0;
  text_sink sink(buffer, VORNA_CRASH_REPORT_BUFFER);
  va_list arguments;
  va_start(arguments, format);
  format_into(sink, format, arguments);
  va_end(arguments);
  // An empty text counts as success and does not touch the descriptor.
  if (!sink.length()) return 1;
  return write_all(descriptor, buffer, sink.length());
}

void vorna_crash_format_date(int64_t seconds, char* buffer, size_t size) {
  if (!buffer || !size) return;
  // Rounds towards the earlier day, since division truncates towards zero: second -1 gives day -1
  // and second_of_day 86399, that is 23:59:59 on 31 December 1969.
  int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  int64_t second_of_day = seconds - days * 86400;
  // Civil date of a day count since 1970 in the proleptic Gregorian calendar,
  // counted in 400-year eras starting on 1 March.
  int64_t shifted = days + 719468;
  // Floor division again for days before the first era: a shifted value of -1 belongs to era -1,
  // as its day 146096.
  int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  int64_t day_of_era = shifted - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, while without it the result would be 400.
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, month lengths repeat every five months in 153 days. Second 784111777 is day
  // 9075, day 250 of its March-based year, which gives index 8 (November) and day 250 - 245 + 1 =
  // 6.
  int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
  int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  // Adding 11 keeps the sum positive for days before 1970: day -1 gives 10 % 7 = 3, a Wednesday.
  int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday (4)

  text_sink sink(buffer, size);
  sink.put(weekday_names[weekday]);
  sink.put(", ");
  sink.put_number(uint64_t(day), 10, 2);
  sink.put(' ');
  sink.put(month_names[month - 1]);
  sink.put(' ');
  sink.put_signed(year);
  sink.put(' ');
  sink.put_number(uint64_t(second_of_day / 3600), 10, 2);
  sink.put(':');
  sink.put_number(uint64_t(second_of_day / 60 % 60), 10, 2);
  sink.put(':');
  sink.put_number(uint64_t(second_of_day % 60), 10, 2);
  sink.put(" GMT");
}
