// The argument vector of a script's program, built from an interpreter's
// "arguments" template: "%1" or "$1" stand for the script, "%*" and "$*"
// for nothing, words are split at blanks, double quotes group a word, and a
// backslash (with escaping on) takes the next byte as it is. The CGI runner
// and the FastCGI process pools both start programs from it.
#pragma once

#include <cstdint>

struct vorna_array;
struct vorna_mempool;

// A new array of new strings in the pool (the array with the flags given),
// the program first. With append_script on and no "%1" or "$1" in the
// template that counts, the script argument ends the vector (also when it
// is empty). With escaping on, the program and the script argument get a
// backslash before each of  " ' & | * ? ( ) \ and blank, and a placeholder
// behind a single backslash does not count. Null when memory runs out.
vorna_array* vorna_scripting_build_command(vorna_mempool* pool, uint32_t flags, int append_script, const char* program,
                                           const char* arguments_template, const char* script_argument, int escaping);
