// SPDX-License-Identifier: MIT
#include "cli.h"

#include <cctype>
#include <cstdio>


namespace ce::cli {

namespace {

// Appended piece by piece: "'" + printable(text) makes GCC 12 see a
// string insert() that overlaps itself, a false -Wrestrict in Release.
std::string quoted(std::string_view text) {
  std::string out(1, '\'');
  out += printable(text);
  out += '\'';
  return out;
}

// Puts the option's name in front of every message. It never returns, so callers need no return or
// else after it.
[[noreturn]] void bad(std::string_view option, const std::string& what) {
  throw UsageError(std::string(option) + ": " + what);
}

// Accepts both cases and returns -1 for anything else, which callers use as their validity test.
int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

uint64_t number(std::string_view option, std::string_view text, uint64_t min,
                uint64_t max) {
  const std::string range =
      "must be " + std::to_string(min) + " to " + std::to_string(max);
  unsigned base = 10;
  std::string_view digits = text;
  // The prefix counts only when something follows it. A bare "0x" stays decimal and fails on the
  // 'x' as not a number.
  if (digits.size() > 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) bad(option, "missing number");
  uint64_t v = 0;
  for (const char ch : digits) {
    const int d = base == 16                 ? hex_digit(ch)
                  : (ch >= '0' && ch <= '9') ? ch - '0'
                                             : -1;
    if (d < 0) bad(option, quoted(text) + " is not a number");
    // Tests before multiplying, so v can't wrap around. In decimal, with v at 1844674407370955161,
    // a next digit 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base)
      bad(option, quoted(text) + " is too large; " + range);
    v = v * base + static_cast<unsigned>(d);
  }
  // Signs never get this far, as '-' and '+' are not digits. With a range of 1 to 65535, "70000"
  // is refused here.
  if (v < min || v > max)
    bad(option, quoted(text) + " is out of range; " + range);
  return v;
}

int64_t seconds_ns(std::string_view option, std::string_view text) {
  // Keeps the total in range: 10^9 seconds are 10^18 ns, well below the int64 maximum of about 9.2
  // * 10^18.
  constexpr int64_t kMaxSeconds = 1'000'000'000;
  int64_t sec = 0, ns = 0;
  size_t i = 0;
  // The cast is needed because isdigit() is undefined for negative char values.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
       ++i) {
    sec = sec * 10 + (text[i] - '0');
    // Checked after each digit, so sec never grows beyond about ten times the cap, however long
    // the text is.
    if (sec > kMaxSeconds)
      bad(option, quoted(text) + " is too long; at most " +
                      std::to_string(kMaxSeconds) + " seconds");
  }
  const bool whole = i > 0;
  bool fraction = false;
  if (i < text.size() && text[i] == '.') {
    // The weight of the first fraction digit in ns. "0.25" adds 2 * 100000000 and 5 * 10000000,
    // which is 250000000. After nine digits the weight reaches 0.
    int64_t scale = 100'000'000;
    for (++i;
         i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i, scale /= 10) {
      fraction = true;
      ns += (text[i] - '0') * scale;  // digits past nanoseconds add 0
    }
  }
  // One digit on either side of the point is enough: "2." and ".5" pass, while "", "." and "2s"
  // fail.
  if ((!whole && !fraction) || i != text.size())
    bad(option, quoted(text) + " is not a number of seconds");
  const int64_t total = sec * 1'000'000'000 + ns;
  // Also refuses a fraction too small to count: "0.0000000001" adds up to 0 ns.
  if (total == 0) bad(option, "must be more than 0 seconds");
  return total;
}

std::array<uint8_t, 6> mac(std::string_view option, std::string_view text) {
  std::array<uint8_t, 6> a{};
  size_t i = 0;
  bool ok = true;
  for (size_t k = 0; ok && k < a.size(); ++k) {
    // Every byte but the first needs a colon before it. The bounds test comes first, so a short
    // text fails without reading past its end.
    if (k > 0) ok = i < text.size() && text[i++] == ':';
    unsigned v = 0, digits = 0;
    // Takes at most two digits. In "123:..." the 3 is left over, and the next round fails because
    // it wants a colon there.
    for (; ok && digits < 2 && i < text.size() && hex_digit(text[i]) >= 0;
         ++digits)
      v = v << 4 | static_cast<unsigned>(hex_digit(text[i++]));
    ok = ok && digits > 0;
    a[k] = static_cast<uint8_t>(v);
  }
  // Text left after the sixth byte is an error too.
  if (!ok || i != text.size())
    bad(option,
        quoted(text) + " is not a MAC address: six hex bytes joined by colons");
  return a;
}

std::vector<uint8_t> hex_bytes(std::string_view option, std::string_view text) {
  // Must come before the loop, which reads text[k + 1] unchecked. Empty text passes and gives no
  // bytes.
  if (text.size() % 2 != 0) bad(option, "odd number of hex digits");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t k = 0; k < text.size(); k += 2) {
    const int hi = hex_digit(text[k]);
    const int lo = hex_digit(text[k + 1]);
    if (hi < 0 || lo < 0)
      bad(option, quoted(text.substr(k, 2)) + " is not a hex pair");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// longopts must end with an entry whose name is null. When no long option returns val, the short
// form is shown, such as "-x", escaped in case the character is not printable.
std::string long_name(int val, const option* longopts) {
  for (const option* o = longopts; o->name != nullptr; ++o)
    if (o->flag == nullptr && o->val == val) return std::string("--") + o->name;
  return printable(std::string{'-', static_cast<char>(val)});
}

std::string_view event_name(std::string_view option, std::string_view text) {
  if (text.size() > kNameBytes)
    bad(option, quoted(text) + " is " + std::to_string(text.size()) +
                    " bytes, at most " + std::to_string(kNameBytes));
  return text;
}

namespace {

// Tells a known option that was given an unwanted value from one that doesn't exist.
bool takes_no_value(int val, const option* longopts) {
  for (const option* o = longopts; o->name != nullptr; ++o)
    if (o->flag == nullptr && o->val == val && o->has_arg == no_argument)
      return true;
  return false;
}

}  // namespace

// Reads getopt_long's globals optopt and optind, so it must run before the next getopt_long call.
UsageError option_error(int c, char* const* argv, const option* longopts) {
  if (c == ':')
    return UsageError(long_name(optopt, longopts) + ": missing value");
  // getopt_long has stepped past a long option it refused, not always past
  // a short one.
  const std::string_view arg = argv[optind - 1];
  const bool long_option = arg.starts_with("--");
  // For a long option that refuses its "=VALUE", getopt_long leaves the option's val in optopt.
  if (optopt != 0 && long_option && takes_no_value(optopt, longopts))
    return UsageError(long_name(optopt, longopts) + ": takes no value");
  if (optopt != 0)
    return UsageError("unknown option " +
                      quoted(std::string{'-', static_cast<char>(optopt)}));
  if (!long_option) return UsageError("unknown option " + quoted(arg));

  // Drops "=VALUE", so only the name is compared and shown.
  const std::string_view given = arg.substr(0, arg.find('='));
  std::string candidates;
  int matches = 0;
  for (const option* o = longopts; o->name != nullptr; ++o) {
    // Abbreviations are allowed, so each name that begins with the given text is a candidate. With
    // options foo1 and foo2, "--foo=3" lists "--foo1, --foo2".
    if (!std::string_view(o->name).starts_with(given.substr(2))) continue;
    candidates += std::string(matches++ == 0 ? "" : ", ") + "--" + o->name;
  }
  // The size test leaves out an empty name such as "--=x", which would otherwise match the whole
  // table.
  if (matches > 1 && given.size() > 2)
    return UsageError("option " + quoted(given) +
                      " is ambiguous: " + candidates);
  return UsageError("unknown option " + quoted(given));
}

int usage_failure(std::string_view tool, const UsageError& e) {
  // Copied because a string_view need not end in a zero byte, as %s requires.
  const std::string t(tool);
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n",
               t.c_str(), e.what(), t.c_str());
  return 2;
}

}  // namespace ce::cli
