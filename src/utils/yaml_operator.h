// YAMLOperator: writes any value as YAML, with comments taken from a record's field tags placed
// above, beside or below the keys.
//
// A record describes its fields with a static member, in declaration order:
//
//   struct Listen {
//     std::string Host;
//     int Port = 0;
//     template <class Self, class Visit>
//     static void YamlFields(Self& self, Visit&& visit) {
//       visit("Host", self.Host, "host");
//       visit("Port", self.Port, "port,omitempty", R"(comment:"0 picks a free port")");
//     }
//   };
//
// The third text is the yaml tag: the key (the field name in lower case when empty, "-" to skip
// the field), then options after commas: omitempty, inline, flow. The optional fourth text holds
// named tags, `name:"value"` separated by spaces; the comment comes from the tag named by
// DefaultYamlTagName. A value that converts itself offers `MarshalYAML()` returning a
// base::Result of anything convertible.
//
// Output is block style with four-space indentation. Text is quoted exactly where a reader would
// otherwise take it for something else ("true", "123", "", "a: b"); numbers and booleans are
// plain; text keys of maps are sorted.
//
// Thread-safety: a YAMLOperator holds its own copy of the value; Marshal is const and may run on
// several threads at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "config/options.h"

namespace oska::utils {

// Where field comments go.
using YamlCommentsTagFlag = std::string;
inline const YamlCommentsTagFlag kHeadComment = "head_comment";
inline const YamlCommentsTagFlag kLineComment = "line_comment";
inline const YamlCommentsTagFlag kFootComment = "foot_comment";
inline const YamlCommentsTagFlag kDisabledComment = "disabled_comment";

struct YmalOptions {
  YamlCommentsTagFlag YAMLCommentsTagFlag = kDisabledComment;
  bool YAMLOmitEmpty = true;
  std::string DefaultYamlTagName = "comment";
};

using YmalOption = std::function<void(YmalOptions&)>;
YmalOption WithYamlCommentsTagFlag(YamlCommentsTagFlag placement);
// Ignored when `name` is empty.
YmalOption WithDefaultYamlTagName(std::string name);

// A YAML node with its comments. Mappings keep keys and values alternating in `content`.
struct YamlNode {
  enum class Kind { kScalar, kMapping, kSequence };
  enum class Tag { kStr, kInt, kFloat, kBool, kNull };
  enum class Style { kBlock, kFlow };

  Kind kind = Kind::kScalar;
  Tag tag = Tag::kNull;
  Style style = Style::kBlock;
  std::string value;  // scalars: the text before quoting
  std::vector<YamlNode> content;
  std::string HeadComment;
  std::string LineComment;
  std::string FootComment;

  static YamlNode Scalar(Tag tag, std::string value);
  static YamlNode Mapping();
  static YamlNode Sequence();
};

// Writes a node tree as YAML text.
base::Result<std::string> EmitYaml(const YamlNode& root);

// The value of the named tag in `tags` (`name:"value" other:"x"`); nullopt when absent.
std::optional<std::string> LookupTag(std::string_view tags, std::string_view name);

void addCommentYamlPosition(YamlNode& key, const std::string& comment,
                            const YamlCommentsTagFlag& placement);

namespace yaml_internal {

template <class T>
concept Record = requires(const T& t) {
  T::YamlFields(t, [](auto&&...) {});
};
template <class T>
concept SelfMarshaler = requires(const T& t) {
  t.MarshalYAML();
};
template <class T>
concept Pointer = std::is_pointer_v<T> || requires(const T& t) {
  typename T::element_type;
  t.get();
  *t;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept MapLike = !TextLike<T> && requires(const T& t) {
  typename T::key_type;
  typename T::mapped_type;
  t.begin();
  t.end();
};
template <class T>
concept ListLike = !TextLike<T> && !MapLike<T> && requires(const T& t) {
  t.begin();
  t.end();
  t.size();
};

// The parts of a yaml tag "key,opt,opt".
struct FieldTag {
  std::string key;
  bool omitempty = false;
  bool inline_ = false;
  bool flow = false;
};
FieldTag ParseFieldTag(std::string_view name, std::string_view yaml);

YamlNode FloatNode(double v);
// Appends an inline field's entries to `mapping`.
void AppendInline(YamlNode& mapping, YamlNode inner);

}  // namespace yaml_internal

template <class T>
bool isValueEmpty(const T& v) {
  using namespace yaml_internal;
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (Pointer<T>) {
    return v == nullptr;
  } else if constexpr (TextLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (MapLike<T> || ListLike<T>) {
    return v.begin() == v.end();
  } else if constexpr (Record<T>) {
    bool empty = true;
    T::YamlFields(v, [&](std::string_view, const auto& field, std::string_view,
                         std::string_view = {}) { empty = empty && isValueEmpty(field); });
    return empty;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class T>
base::Result<YamlNode> convertToYAMLNode(const T& v, const YmalOptions& options);

template <class K, class V>
base::Status mergeYamlComments(YamlNode& mapping, const K& key, const V& value,
                               const std::string& comment, YamlNode::Style style,
                               const YmalOptions& options) {
  auto k = convertToYAMLNode(key, options);
  if (!k.ok()) return k.error();
  auto val = convertToYAMLNode(value, options);
  if (!val.ok()) return val.error();
  val->style = style;
  if (options.YAMLCommentsTagFlag != kDisabledComment) {
    addCommentYamlPosition(*k, comment, options.YAMLCommentsTagFlag);
  }
  mapping.content.push_back(std::move(*k));
  mapping.content.push_back(std::move(*val));
  return base::Ok();
}

template <class T>
base::Result<YamlNode> convertToYAMLNode(const T& v, const YmalOptions& options) {
  using namespace yaml_internal;
  if constexpr (std::is_same_v<T, YamlNode>) {
    return v;
  } else if constexpr (SelfMarshaler<T>) {
    auto produced = v.MarshalYAML();
    if (!produced.ok()) return produced.error();
    return convertToYAMLNode(*produced, options);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return YamlNode::Scalar(YamlNode::Tag::kNull, "null");
    return convertToYAMLNode(*v, options);
  } else if constexpr (TextLike<T>) {
    return YamlNode::Scalar(YamlNode::Tag::kStr, std::string(std::string_view(v)));
  } else if constexpr (Pointer<T>) {
    if (v == nullptr) return YamlNode::Scalar(YamlNode::Tag::kNull, "null");
    return convertToYAMLNode(*v, options);
  } else if constexpr (MapLike<T>) {
    std::vector<std::pair<const typename T::key_type*, const typename T::mapped_type*>> entries;
    for (const auto& [k, val] : v) entries.emplace_back(&k, &val);
    if constexpr (TextLike<typename T::key_type>) {
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::string_view(*a.first) < std::string_view(*b.first);
      });
    }
    YamlNode node = YamlNode::Mapping();
    for (const auto& [k, val] : entries) {
      auto st = mergeYamlComments(node, *k, *val, "", YamlNode::Style::kBlock, options);
      if (!st.ok()) return st.error();
    }
    return node;
  } else if constexpr (ListLike<T>) {
    YamlNode node = YamlNode::Sequence();
    for (const auto& item : v) {
      auto n = convertToYAMLNode(item, options);
      if (!n.ok()) return n.error();
      node.content.push_back(std::move(*n));
    }
    return node;
  } else if constexpr (Record<T>) {
    YamlNode node = YamlNode::Mapping();
    std::optional<base::Error> failed;
    T::YamlFields(v, [&](std::string_view name, const auto& field, std::string_view yaml,
                         std::string_view tags = {}) {
      if (failed) return;
      std::string comment = LookupTag(tags, options.DefaultYamlTagName).value_or("");
      FieldTag tag = ParseFieldTag(name, yaml);
      if (tag.key == "-") return;
      if (tag.omitempty && options.YAMLOmitEmpty && isValueEmpty(field)) return;
      if (tag.inline_) {
        auto inner = convertToYAMLNode(field, options);
        if (!inner.ok()) {
          failed = inner.error();
          return;
        }
        AppendInline(node, std::move(*inner));
        return;
      }
      auto style = tag.flow ? YamlNode::Style::kFlow : YamlNode::Style::kBlock;
      auto st = mergeYamlComments(node, tag.key, field, comment, style, options);
      if (!st.ok()) failed = st.error();
    });
    if (failed) return *failed;
    return node;
  } else if constexpr (std::is_same_v<T, bool>) {
    return YamlNode::Scalar(YamlNode::Tag::kBool, v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    // Widened so that 8-bit fields print as numbers, not characters.
    if constexpr (std::is_signed_v<T>) {
      return YamlNode::Scalar(YamlNode::Tag::kInt, fmt::format("{}", static_cast<long long>(v)));
    } else {
      return YamlNode::Scalar(YamlNode::Tag::kInt,
                              fmt::format("{}", static_cast<unsigned long long>(v)));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return FloatNode(static_cast<double>(v));
  } else {
    static_assert(sizeof(T) == 0, "this type has no YAML form; give it YamlFields or MarshalYAML");
  }
}

class YAMLOperator {
 public:
  base::Result<std::string> Marshal() const;
  const YmalOptions& options() const { return yamlOptions; }

 private:
  template <class T, class... O>
  friend YAMLOperator NewYAMLOperator(T value, O&&... options);

  std::function<base::Result<YamlNode>(const YmalOptions&)> structDetail;
  YmalOptions yamlOptions;
};

template <class T, class... O>
YAMLOperator NewYAMLOperator(T value, O&&... options) {
  YAMLOperator op;
  auto held = std::make_shared<const T>(std::move(value));
  op.structDetail = [held](const YmalOptions& o) { return convertToYAMLNode(*held, o); };
  (YmalOption(std::forward<O>(options))(op.yamlOptions), ...);
  return op;
}

// agent.yaml as the agent writes it (the `templete` command, the address check's rewrite).
base::Result<std::string> MarshalAgentConfig(const config::AgentConfig& cfg);

}  // namespace oska::utils
