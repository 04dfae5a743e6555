// What both ways of signing (in this process, or in the helper) share: the
// containers' places and the failure texts.
#pragma once

#include <string>

std::string StripSlashes(std::string dir);
