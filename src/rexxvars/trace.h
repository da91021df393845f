// The trace switch and the one way trace lines are written: a line is
// assembled piece by piece, then written to standard output with its newline
// in one piece and flushed. Used by every traced function of the package.
// Only valid on the interpreter's thread (istrace reads the variable pool).
#ifndef ADMCMD_REXXVARS_TRACE_H
#define ADMCMD_REXXVARS_TRACE_H

#include <stddef.h>
#include <stdint.h>

// 1 when ADMCMDTRACE selects the category test: fetched anew on every
// call, or, while held, answered from the value fetched when it was taken.
int32_t istrace(const char* test);

// A function of the package that asks the switch before each of thousands
// of lines holds it for the length of its call: one fetch instead of one a
// line. Held per thread, as the interpreter runs a program per thread.
// Only sound while nothing the holder does can set ADMCMDTRACE; ADMCMDC's
// sets all name variables that end in a digit.
void trace_hold();
void trace_release();

// A line longer than the buffer is cut; the longest line the package writes
// (a 5000-byte command with its label) fits.
struct tline {
  char text[12288];
  size_t len;
};

void tl_start(tline* t);
void tl_text(tline* t, const char* s);                // up to the first zero byte
void tl_textn(tline* t, const char* s, size_t n);     // and at most n bytes
void tl_num(tline* t, long long v);                   // signed decimal
void tl_unum(tline* t, unsigned long long v);         // unsigned decimal
void tl_ptr(tline* t, const void* p);                 // "0x" and hexadecimal
void tl_write(tline* t);                              // newline, write, flush

// Appends the variable functions' result line "rc N name ->value<- W/L"
// (the caller starts and writes the line): the value
// written up to its first zero byte and never past len; W the characters
// written, L = len. A null value writes nothing.
void tl_result(tline* t, unsigned long rc, const char* name, const char* value, size_t len);
// The same with a name of namelen bytes that need not be zero-terminated.
void tl_resultn(tline* t, unsigned long rc, const char* name, size_t namelen, const char* value,
                size_t len);

// One-piece convenience: if istrace(cat), write the zero-terminated text.
void trace_text(const char* cat, const char* text);

#endif
