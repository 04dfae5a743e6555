// PathMatchSpecA: the pattern test of the polled folders. The pattern argument is a
// ";"-separated list; leading blanks of each pattern are skipped; "*" and
// "?" are wildcards and letters match without regard to case.
#pragma once

bool PathMatchSpecA(const char* file, const char* patterns);
