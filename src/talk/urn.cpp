#include "talk/urn.hpp"

#include <boost/regex.hpp>

namespace plovan::talk {
namespace {

constexpr std::string_view kUrnTooLong = "assertion failed: urn.len() <= MAX_URN";
constexpr std::string_view kInvalidModuleUrnHead = "Invalid module urn ";
constexpr std::string_view kInvalidModuleUrnTail = "!";

// A device id: ASCII word characters, or a hyphenated UUID in either letter case.
constexpr std::string_view kDeviceId =
    "([A-Za-z0-9_]+|[0-9a-fA-F]{8}\\-[0-9a-fA-F]{4}\\-[0-9a-fA-F]{4}\\-[0-9a-fA-F]{4}\\-[0-9a-fA-F]{12})";
// A module or field name: word characters and dots. One character class rather than an
// alternation inside the repeat, so that the matcher keeps no state per character and a name of
// any length matches in linear time.
constexpr std::string_view kName = "([A-Za-z0-9_.]+)";

// The namespace with the pattern language's special characters escaped.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?|^$/-").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string namespaces() {
  std::string out = "(";
  out.append(literal(URN_NAMESPACE)).append("|").append(literal(URN_NAMESPACE_V1)).append(")");
  return out;
}

// The four URN patterns; built once, shared read-only by every thread, never destroyed (the
// connection threads may still match while the process exits).
struct Patterns {
  boost::regex urn{std::string("\\Aurn:").append(literal(URN_NAMESPACE)).append("/"), boost::regex::perl};
  boost::regex urn_old{std::string("\\Aurn:").append(literal(URN_NAMESPACE_V1)).append("/"), boost::regex::perl};
  boost::regex module{std::string("\\Aurn:").append(namespaces()).append("/module/").append(kDeviceId).append("/")
                          .append(kName).append("\\z"),
                      boost::regex::perl};
  boost::regex field{std::string("\\Aurn:").append(namespaces()).append("/field/").append(kDeviceId).append("/")
                         .append(kName).append("/").append(kName).append("\\z"),
                     boost::regex::perl};
};

const Patterns& patterns() {
  static const Patterns& p = *new Patterns;
  return p;
}

// Matches from the first character on. A matcher that gives up (its complexity or memory limit)
// counts as no match: URN texts come from the hub and may be of any length.
bool search(std::string_view text, const boost::regex& re, boost::cmatch* m) {
  boost::cmatch local;
  try {
    return boost::regex_search(text.data(), text.data() + text.size(), m ? *m : local, re,
                               boost::match_continuous);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Result<PlovanUrn, InvalidUrn> PlovanUrn::create(std::string_view text) {
  const Patterns& p = patterns();
  if (search(text, p.urn, nullptr) || search(text, p.urn_old, nullptr)) return PlovanUrn{std::string(text)};
  return InvalidUrn{};
}

Result<DeviceUrn, UrnError> DeviceUrn::create(std::string_view device_id) {
  std::string text;
  text.reserve(DEVICE_URN_HEAD.size() + device_id.size());
  text.append(DEVICE_URN_HEAD).append(device_id);
  if (text.size() > MAX_URN) return UrnError{std::string(kUrnTooLong)};
  return DeviceUrn{PlovanUrn{std::move(text)}};
}

std::optional<ModuleUrn> ModuleUrn::from_string(std::string text) {
  if (!PlovanUrn::create(text) || !module_split(text)) return std::nullopt;
  return ModuleUrn{PlovanUrn{std::move(text)}};
}

Result<DeviceUrn, UrnError> ModuleUrn::device_urn() const {
  std::optional<ModuleParts> parts = module_split(text());
  if (!parts) {
    std::string m;
    m.append(kInvalidModuleUrnHead).append(text()).append(kInvalidModuleUrnTail);
    return UrnError{std::move(m)};
  }
  return DeviceUrn::create(parts->device_id);
}

std::optional<FieldUrn> FieldUrn::from_string(std::string_view text) {
  auto urn = PlovanUrn::create(text);
  if (!urn || !field_split(text)) return std::nullopt;
  return FieldUrn{std::move(urn).value()};
}

std::optional<ModuleParts> module_split(std::string_view text) {
  boost::cmatch m;
  if (!search(text, patterns().module, &m)) return std::nullopt;
  return ModuleParts{m.str(2), m.str(3)};
}

std::optional<FieldParts> field_split(std::string_view text) {
  boost::cmatch m;
  if (!search(text, patterns().field, &m)) return std::nullopt;
  return FieldParts{m.str(2), m.str(3), m.str(4)};
}

}  // namespace plovan::talk
