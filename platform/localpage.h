// Local pages opened at an anchor or with a query. Desktop openers
// (xdg-open and the handlers behind it) turn a file address into a path and
// drop what follows its "#" or "?", so the manual would open at its top and
// the wizard without its parameters. Such an address is reached through a
// small redirect page in the user's private runtime folder (0700), whose own
// address has nothing to lose.
#pragma once

#include <string>
#include <string_view>

// Every byte that is neither an ASCII letter or digit nor one of `keep` as
// %XX (upper-case hex digits); a NUL is always encoded.
std::string PercentEncode(std::string_view text, std::string_view keep);

// What to hand to a desktop opener for `address`: the address itself unless
// it is a file address with a fragment or query; then the path of a redirect
// page to it, or empty when none could be written.
std::string OpenableAddress(const std::string& address);

// The redirect page for a file address: the address is percent-encoded where
// it is not plain URL text, so nothing in it can end the attribute or the
// script it stands in.
std::string RedirectPageText(const std::string& address);

// Removes the redirect pages this process wrote (at its end).
void RemoveRedirectPages();
