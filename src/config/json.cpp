// The JSON text of the configuration: a hand-written encoder, because the
// stored bytes are fixed down to the escaping, and a decoder on nlohmann's
// event parser, which stops at the end of the first value.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include "config/codec.h"
#include "platform/utf8.h"

namespace config {

namespace {

void escapeCode(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

// Quotation mark and backslash escaped; line feed, carriage return and tab
// in their short forms; other control characters, <, > and & as \u00xx (so
// the text is safe inside HTML); U+2028 and U+2029 escaped (line ends to
// JavaScript); every byte that is not part of valid UTF-8 becomes \ufffd.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = platform::DecodeUtf8(s, i, c);
    if (len == 0) {
      escapeCode(out, 0xFFFD);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': case 0x2028: case 0x2029: escapeCode(out, c); break;
      default:
        if (c < 0x20)
          escapeCode(out, c);
        else
          out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

using Members = std::vector<std::pair<std::string_view, const std::string*>>;

void appendObject(std::string& out, const Members& members) {
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    appendString(out, members[i].first);
    out += ':';
    appendString(out, *members[i].second);
  }
  out += '}';
}

}  // namespace

std::string EncodeJson(const Config& c) {
  const auto& o = c.Organization;
  const auto& p = c.Contact;
  std::string out = "{";
  for (auto [name, value] : Members{{"UserName", &c.UserName}, {"Password", &c.Password}, {"Environment", &c.Environment}}) {
    appendString(out, name);
    out += ':';
    appendString(out, *value);
    out += ',';
  }
  out += "\"Organization\":";
  appendObject(out, {{"Organization", &o.Organization},
                     {"OrganizationalUnit", &o.OrganizationalUnit},
                     {"AddressLine1", &o.AddressLine1},
                     {"AddressLine2", &o.AddressLine2},
                     {"AddressLine3", &o.AddressLine3},
                     {"Locality", &o.Locality},
                     {"StateOrProvince", &o.StateOrProvince},
                     {"PostalCode", &o.PostalCode},
                     {"Country", &o.Country},
                     {"Phone", &o.Phone}});
  out += ",\"Contact\":";
  appendObject(out, {{"FirstName", &p.FirstName}, {"LastName", &p.LastName}, {"Phone", &p.Phone}, {"Email", &p.Email}});
  out += '}';
  return out;
}

std::string PlainText(const Config& config) {
  std::string plain = EncodeJson(config) + "\n";
  plain.append((16 - plain.size() % 16) % 16, ' ');
  return plain;
}

namespace {

using json = nlohmann::json;

// What the member being decoded lands in.
enum class Frame { Record, Organization, Contact, Ignored };

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Events of the first JSON value, stored into a record as they come. Members
// are matched by exact name first, then by a name that differs only in letter
// case; others are skipped whole.
struct Decoder : nlohmann::json_sax<json> {
  explicit Decoder(Config& into) : record(into) {}

  Config& record;
  std::vector<Frame> frames;    // the open objects and arrays
  std::string* field = nullptr;  // text member awaiting its value
  Frame object = Frame::Ignored;  // or the object member awaiting its value
  std::string member;             // its name, for the error text
  std::string typeError;          // the first value of the wrong type
  std::string syntaxError;

  using Field = std::pair<std::string_view, std::string*>;

  std::vector<Field> fieldsOf(Frame frame) {
    auto& o = record.Organization;
    auto& p = record.Contact;
    switch (frame) {
      case Frame::Record:
        return {{"UserName", &record.UserName}, {"Password", &record.Password}, {"Environment", &record.Environment}};
      case Frame::Organization:
        return {{"Organization", &o.Organization}, {"OrganizationalUnit", &o.OrganizationalUnit},
                {"AddressLine1", &o.AddressLine1}, {"AddressLine2", &o.AddressLine2},
                {"AddressLine3", &o.AddressLine3}, {"Locality", &o.Locality},
                {"StateOrProvince", &o.StateOrProvince}, {"PostalCode", &o.PostalCode},
                {"Country", &o.Country}, {"Phone", &o.Phone}};
      case Frame::Contact:
        return {{"FirstName", &p.FirstName}, {"LastName", &p.LastName}, {"Phone", &p.Phone}, {"Email", &p.Email}};
      case Frame::Ignored:
        break;
    }
    return {};
  }

  // Finds the target of a member of the innermost open object.
  void target(const std::string& name) {
    field = nullptr;
    object = Frame::Ignored;
    member = name;
    Frame frame = frames.back();
    std::vector<Field> fields = fieldsOf(frame);
    std::vector<std::pair<std::string_view, Frame>> objects;
    if (frame == Frame::Record) objects = {{"Organization", Frame::Organization}, {"Contact", Frame::Contact}};
    for (bool exact : {true, false}) {
      auto same = [&](std::string_view want) { return exact ? want == name : sameIgnoringCase(want, name); };
      for (auto& [want, where] : fields)
        if (same(want)) return void(field = where);
      for (auto& [want, kind] : objects)
        if (same(want)) return void(object = kind);
    }
  }

  bool expecting() const { return field != nullptr || object != Frame::Ignored; }

  // A value that is neither the text nor the object the member wants.
  void wrongType(const char* kind) {
    if (expecting() && typeError.empty())
      typeError = "configuration member \"" + member + "\" holds " + kind + ", not " +
                  (field ? "a string" : "an object");
    field = nullptr;
    object = Frame::Ignored;
  }

  bool scalar(const char* kind) {
    if (frames.empty()) return notAnObject();
    wrongType(kind);
    return true;
  }

  bool notAnObject() {
    syntaxError = "the configuration is not a JSON object";
    return false;
  }

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& value) override {
    if (frames.empty()) return notAnObject();
    if (field)
      *field = value;
    else
      wrongType("a string");
    field = nullptr;
    object = Frame::Ignored;
    return true;
  }

  bool start_object(std::size_t) override {
    Frame next = Frame::Ignored;
    if (frames.empty())
      next = Frame::Record;
    else if (object != Frame::Ignored)
      next = object;
    else
      wrongType("an object");
    field = nullptr;
    object = Frame::Ignored;
    frames.push_back(next);
    return true;
  }

  bool key(string_t& name) override {
    if (frames.back() == Frame::Ignored) return true;
    target(name);
    return true;
  }

  bool end_object() override {
    frames.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (frames.empty()) return notAnObject();
    wrongType("an array");
    frames.push_back(Frame::Ignored);
    return true;
  }

  bool end_array() override {
    frames.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    syntaxError = "the configuration is not valid JSON: " + faultOf(error) + " (byte " + std::to_string(position) + ")";
    return false;
  }

  // The kind of a parse error without the library's quote of the text it
  // last read: that text is decrypted configuration and may be the password.
  static std::string faultOf(const nlohmann::detail::exception& error) {
    if (error.id == 406) return "number out of range";
    if (error.id != 101) return "JSON error " + std::to_string(error.id);
    // "[json.exception.parse_error.101] parse error at line 1, column 5:
    // syntax error while parsing value - invalid literal; last read: '...'"
    std::string_view text = error.what();
    if (auto at = text.find(": "); at != std::string_view::npos) text.remove_prefix(at + 2);
    return std::string(text.substr(0, text.find("; last read")));
  }
};

}  // namespace

std::expected<void, std::string> DecodeJson(std::string_view buffer, Config& into) {
  Config work = into;
  Decoder decoder(work);
  bool ok = false;
  try {
    // Not strict: parsing ends with the first value, whatever follows it.
    ok = json::sax_parse(buffer.begin(), buffer.end(), &decoder, json::input_format_t::json, false);
  } catch (const std::exception&) {
    // Its text may quote the configuration.
    decoder.syntaxError = "the configuration could not be decoded";
  }
  if (!ok) {
    if (decoder.syntaxError.empty()) decoder.syntaxError = "the configuration is not valid JSON";
    return std::unexpected(decoder.syntaxError);
  }
  into = work;
  if (!decoder.typeError.empty()) return std::unexpected(decoder.typeError);
  return {};
}

}  // namespace config
