/*
 * Produces JSON text: AppendString quotes and escapes strings, AppendFloat32 prints a float as its
 * shortest digits, and Writer builds documents from Begin, Key, value and End calls. Writer keeps
 * a stack of open containers, so it knows where commas and, when indenting, newlines go. A Key
 * sets afterKey_ so the value that follows gets neither. Errors from floats or times are kept, the
 * first one winning, and Finish returns that error or the text.
 */
#include "json/writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/utf8.h"

namespace modulon::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // beginning of the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = detail::ValidRuneLength(s, i);
      // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are valid UTF-8 but are escaped; masking the low
      // bit matches both third bytes, and n == 3 guarantees those bytes exist.
      const bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(s, start, i - start);
      if (n == 0) {
        // Each byte that begins no valid sequence becomes one replacement escape, matching the
        // reader's mending.
        out += "\\ufffd";
        i += 1;
      } else {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      }
      start = i;
      continue;
    }
    const bool plain = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    if (plain) {
      ++i;
      continue;
    }
    out.append(s, start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // other control characters and <, >, &
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    start = ++i;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

Status AppendFloat32(std::string& out, float f) {
  if (std::isnan(f) || std::isinf(f)) {
    return Fail(fmt::format("unsupported value: {}", f));
  }
  // Scientific notation gives the shortest round-tripping digits; fixed
  // notation from to_chars would print a large float's exact binary value.
  char buf[32];
  // 1234.5f gives "1.2345e+03": the mantissa digits "12345" and exponent 3 are parsed back out
  // below.
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr - buf);
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }

  if (neg) out += '-';
  const float abs = std::fabs(f);
  // Very small or very large magnitudes stay in exponent form: 1.5e-7f is written "1.5e-7". Zero
  // is excluded and falls through to "0".
  if (abs != 0 && (abs < 1e-6f || abs >= 1e21f)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // Exponent with at least one digit after the sign: 1e-7, 1e+21, 1.5e-10.
    out += fmt::format("e{}{}", exp < 0 ? '-' : '+', std::abs(exp));
    return {};
  }
  // 0.25f ("2.5e-01") has point 0 and prints "0.25"; 100.0f ("1e+02") has point 3 and pads to
  // "100"; 1234.5f has point 4 and prints "1234.5".
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
  return {};
}

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// The value right after a key gets no comma or newline; top-level values get neither either.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  // A key also counts as a member, so its value does not clear the flag again after afterKey_
  // returns early.
  if (!f.empty) out_ += ',';
  f.empty = false;
  // Members are indented two spaces per open container.
  if (indent_) Newline(stack_.size());
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Frame{true});
  return *this;
}

Writer& Writer::EndObject() {
  // Requires a matching Begin; an empty container closes on the same line, giving "{}".
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) Newline(stack_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Frame{false});
  return *this;
}

Writer& Writer::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) Newline(stack_.size());
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendString(out_, name);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  // 24 bytes hold the longest int64, "-9223372036854775808", with room to spare.
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Float32(float f) {
  BeforeValue();
  // On NaN or infinity nothing is written for the value, but the stored error makes Finish fail.
  if (auto st = AppendFloat32(out_, f); !st && !err_) err_ = st.error();
  return *this;
}

Writer& Writer::Timestamp(const Time& t) {
  BeforeValue();
  auto s = FormatRFC3339(t);
  if (!s) {
    if (!err_) err_ = Wrap(s.error(), "Time.MarshalJSON").error();
    // null keeps the text well formed while the error waits for Finish.
    out_ += "null";
    return *this;
  }
  out_ += '"';
  out_ += *s;  // digits, letters and signs only: nothing to escape
  out_ += '"';
  return *this;
}

// Callable only on an rvalue, as std::move(w).Finish(), because it moves the buffer out.
Result<std::string> Writer::Finish() && {
  if (err_) return Fail(std::move(*err_));
  return std::move(out_);
}

}  // namespace modulon::json
