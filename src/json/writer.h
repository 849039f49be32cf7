#pragma once
// The JSON writer of the API's answers. The front end depends on the exact
// form: members in the order written, two blanks of indentation per level
// ("[]" and "{}" for empty containers, one blank after a member's colon), <, >
// and & and the separators U+2028/U+2029 escaped, invalid UTF-8 written as
// U+FFFD, 32-bit floats as the shortest text that reads back as the same float,
// and times in RFC 3339 with the fraction trimmed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace modulon::json {

class Writer {
 public:
  enum class Style { Compact, Indented };
  explicit Writer(Style style = Style::Compact) : indent_(style == Style::Indented) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member; the value follows with one of the calls below.
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool b);
  Writer& Null();
  // Fails (at Finish) for NaN and the infinities, which JSON cannot hold.
  Writer& Float32(float f);
  // Fails (at Finish) for a year outside 0..9999.
  Writer& Timestamp(const Time& t);

  // The text, or the first error met while writing.
  Result<std::string> Finish() &&;

 private:
  struct Frame {
    bool object;
    bool empty = true;
  };
  void BeforeValue();
  void Newline(size_t depth);

  bool indent_;
  bool afterKey_ = false;
  std::vector<Frame> stack_;
  std::string out_;
  std::optional<Error> err_;
};

// s as a JSON string (quotes included), with the escapes described above.
void AppendString(std::string& out, std::string_view s);
// f in the float form described above; fails for NaN and the infinities.
Status AppendFloat32(std::string& out, float f);

}  // namespace modulon::json
