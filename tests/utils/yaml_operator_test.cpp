/*
 * Tests how YAMLOperator turns values into YAML text. Record types list their fields through a
 * static YamlFields template that calls visit with the field name, a reference, a yaml tag and an
 * optional tag string of key:"value" pairs. The options choose where the comment taken from that
 * tag string is written, which tag key supplies it and whether omitempty is honoured. The tests
 * then cover the quoting of text, key order, self-writing values, null pointers, comment-only
 * nodes, isValueEmpty and the exact output of the agent config template.
 */
#include "utils/yaml_operator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <vector>

#include "config/template.h"
#include "support/log_capture.h"

namespace oska::utils {
namespace {

// Count has omitempty, so a zero count is left out, as with Embedded in Filled.
struct Inner {
  std::string Name;
  int Count = 0;
  template <class Self, class Visit>
  static void YamlFields(Self& self, Visit&& visit) {
    visit("Name", self.Name, "name");
    visit("Count", self.Count, "count,omitempty");
  }
};

// Each tag form is exercised here: "-" keeps Secret out of the output, ",inline" lifts Embedded's
// fields to the top level ("name: e"), "flow" writes Ports as [1, 2], and an empty tag falls back
// to the lowercased field name "notag".
struct Sample {
  std::string Host;
  int Port = 0;
  std::string Secret;
  bool Debug = false;
  Inner Nested;
  Inner Embedded;
  std::vector<int> Ports;
  std::string NoTag;
  template <class Self, class Visit>
  static void YamlFields(Self& self, Visit&& visit) {
    visit("Host", self.Host, "host", R"(comment:"where to connect")");
    // Port carries two tag keys: the default key "comment" gives "0 picks one", and "other" gives
    // "x" once the tag name is switched.
    visit("Port", self.Port, "port,omitempty", R"(other:"x" comment:"0 picks one")");
    visit("Secret", self.Secret, "-");
    visit("Debug", self.Debug, "debug");
    visit("Nested", self.Nested, "nested");
    visit("Embedded", self.Embedded, ",inline");
    visit("Ports", self.Ports, "ports,flow,omitempty");
    visit("NoTag", self.NoTag, "");
  }
};

// Only Embedded.Count and Debug are left at zero, so omitempty drops just the embedded count
// (Debug has no omitempty and is still written as false).
Sample Filled() {
  Sample s;
  s.Host = "h";
  s.Port = 8;
  s.Secret = "never";
  s.Nested = {"nm", 2};
  s.Embedded = {"e", 0};
  s.Ports = {1, 2};
  s.NoTag = "t";
  return s;
}

// A failed Marshal is recorded as a test failure and returns an empty string, so the caller's
// comparison still runs and shows the mismatch.
std::string MarshalOrDie(const YAMLOperator& op) {
  auto out = op.Marshal();
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
  return out.ok() ? *out : "";
}

// Head puts the comment on the line above its key, line puts it after the value as " # ", foot
// puts it on the line below, and disabled writes none. Nested mappings are indented by four
// spaces.
TEST(YAMLOperatorTest, CommentPlacementsAndTags) {
  struct Row {
    std::string name;
    YmalOption option;
    Sample value;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"head", WithYamlCommentsTagFlag(kHeadComment), Filled(),
       "# where to connect\nhost: h\n# 0 picks one\nport: 8\ndebug: false\nnested:\n    name: nm\n"
       "    count: 2\nname: e\nports: [1, 2]\nnotag: t\n"},
      {"line", WithYamlCommentsTagFlag(kLineComment), Filled(),
       "host: h # where to connect\nport: 8 # 0 picks one\ndebug: false\nnested:\n    name: nm\n"
       "    count: 2\nname: e\nports: [1, 2]\nnotag: t\n"},
      {"foot", WithYamlCommentsTagFlag(kFootComment), Filled(),
       "host: h\n# where to connect\nport: 8\n# 0 picks one\ndebug: false\nnested:\n    name: nm\n"
       "    count: 2\nname: e\nports: [1, 2]\nnotag: t\n"},
      {"disabled", WithYamlCommentsTagFlag(kDisabledComment), Filled(),
       "host: h\nport: 8\ndebug: false\nnested:\n    name: nm\n    count: 2\nname: e\n"
       "ports: [1, 2]\nnotag: t\n"},
      {"omitempty drops zero values", WithYamlCommentsTagFlag(kHeadComment), Sample{},
       "# where to connect\nhost: \"\"\ndebug: false\nnested:\n    name: \"\"\nname: \"\"\n"
       "notag: \"\"\n"},
      {"omitempty off writes them",
       [](YmalOptions& o) {
         // A lambda taking YmalOptions& serves as a YmalOption, so fields can be set directly.
         // With omitempty off, every zero value is written, including port with its comment, the
         // inline count and an empty ports list as [].
         o.YAMLCommentsTagFlag = kHeadComment;
         o.YAMLOmitEmpty = false;
       },
       Sample{},
       "# where to connect\nhost: \"\"\n# 0 picks one\nport: 0\ndebug: false\nnested:\n"
       "    name: \"\"\n    count: 0\nname: \"\"\ncount: 0\nports: []\nnotag: \"\"\n"},
      {"comment tag by another name",
       [](YmalOptions& o) {
         // Options compose by applying each one in turn to the same YmalOptions. Host has no
         // "other" key, so only port gets a comment.
         WithYamlCommentsTagFlag(kLineComment)(o);
         WithDefaultYamlTagName("other")(o);
       },
       Filled(),
       "host: h\nport: 8 # x\ndebug: false\nnested:\n    name: nm\n    count: 2\nname: e\n"
       "ports: [1, 2]\nnotag: t\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MarshalOrDie(NewYAMLOperator(row.value, row.option)), row.want);
  }
}

// Defaults are the tag name "comment", comments disabled and omitempty on. An empty name leaves
// the default tag name in place.
TEST(YAMLOperatorTest, EmptyTagNameKeepsDefault) {
  YmalOptions o;
  WithDefaultYamlTagName("")(o);
  EXPECT_EQ(o.DefaultYamlTagName, "comment");
  EXPECT_EQ(o.YAMLCommentsTagFlag, kDisabledComment);
  EXPECT_TRUE(o.YAMLOmitEmpty);
}

// A placement string that is not one of the known constants writes no "#" at all and logs a
// warning instead of failing.
TEST(YAMLOperatorTest, UnsupportedPlacementWarnsAndWritesNoComment) {
  testing::LogCapture capture;
  // Route the process-wide logger into the capture for this test.
  log::DefaultCore()->AddHook([core = capture.logger().core()](log::Entry& e) {
    // Only the entry under test is forwarded, so the capture holds nothing else from the shared
    // logger.
    if (e.message == "no support comment tag!") core->Write(e);
  });
  auto out = MarshalOrDie(NewYAMLOperator(Filled(), WithYamlCommentsTagFlag("side_comment")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("#")));
  ASSERT_TRUE(capture.WaitFor("no support comment tag!"));
  EXPECT_EQ(capture.WithPrefix("no support comment tag!")[0].level, log::Level::kWarning);
}

// The map's comparator orders keys c, b, a, yet the output is a, b, c, so keys are sorted by text
// rather than taken in map order. An empty list is written as [].
TEST(YAMLOperatorTest, MapsSortTextKeys) {
  std::map<std::string, int, std::greater<>> reversed = {{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(MarshalOrDie(NewYAMLOperator(reversed, WithYamlCommentsTagFlag(kHeadComment))),
            "a: 1\nb: 2\nc: 3\n");
  std::map<std::string, std::vector<std::string>> nested = {{"x", {"p", "q"}}, {"e", {}}};
  EXPECT_EQ(MarshalOrDie(NewYAMLOperator(nested, WithYamlCommentsTagFlag(kHeadComment))),
            "e: []\nx:\n    - p\n    - q\n");
}

// Double quotes are used for text that would load as another type (empty, booleans, null, numbers,
// dates, "1:20") and for escapes. Single quotes are used where YAML indicators would misparse: ":
// ", a trailing colon, " #", a leading "#", "- ", a leading space or "*". Inside single quotes, an
// apostrophe is doubled.
TEST(YAMLOperatorTest, QuotesTextOnlyWhereAReaderWouldMisreadIt) {
  struct Row {
    std::string text;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"plain", "plain"},
      {"1.2.3", "1.2.3"},
      {"/opt/oska-agent/var/db", "/opt/oska-agent/var/db"},
      {"a:b", "a:b"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-7", "\"-7\""},
      {"0x1F", "\"0x1F\""},
      {"1e3", "\"1e3\""},
      {".5", "\".5\""},
      {"1_000", "\"1_000\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"1:20", "\"1:20\""},
      {"a: b", "'a: b'"},
      {"ends:", "'ends:'"},
      {"x #y", "'x #y'"},
      {"#x", "'#x'"},
      {"- x", "'- x'"},
      {" lead", "' lead'"},
      {"it's: so", "'it''s: so'"},
      {"*ref", "'*ref'"},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\there", "\"tab\\there\""},
      // Characters a reader takes for a byte-order mark or a line break, or refuses outright,
      // are escaped.
      {"e\uFEFF", "\"e\\uFEFF\""},
      {"a\u0085b", "\"a\\u0085b\""},
      {"x\u2028y", "\"x\\u2028y\""},
      {"\u009B", "\"\\u009B\""},
      {"中文 ok", "中文 ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::map<std::string, std::string> m = {{"k", row.text}};
    const std::string written =
        MarshalOrDie(NewYAMLOperator(m, WithYamlCommentsTagFlag(kHeadComment)));
    EXPECT_EQ(written, "k: " + row.want + "\n");
    // Each written form must load back with yaml-cpp as the original text, so quoting is checked
    // for both reading and writing.
    EXPECT_EQ(YAML::Load(written)["k"].as<std::string>(), row.text);
  }
  // The fuzz target's case: a key that starts with the mark, first in the file, lost it.
  using Lists = std::map<std::string, std::vector<std::string>>;
  // Marshalled with default options, and compared by loading the whole map back rather than by
  // matching text.
  const Lists lists = {{"\uFEFFkey", {"e\uFEFF", "x"}}};
  const std::string written = MarshalOrDie(NewYAMLOperator(lists));
  EXPECT_EQ(YAML::Load(written).as<Lists>(), lists) << written;

  std::map<std::string, std::vector<std::string>> flow = {{"k", {"a,b", "c"}}};
  // mergeYamlComments is called directly to place the key with flow style and no comment. Inside a
  // flow list the comma separates items, so "a,b" is single-quoted while "c" stays plain.
  YamlNode node = YamlNode::Mapping();
  ASSERT_TRUE(mergeYamlComments(node, std::string("k"), flow.at("k"), "", YamlNode::Style::kFlow,
                                YmalOptions{})
                  .ok());
  EXPECT_EQ(*EmitYaml(node), "k: ['a,b', c]\n");
}

// Each default is nonzero, so nothing relies on omitempty.
struct Numbers {
  std::uint8_t Small = 7;
  std::int64_t Negative = -3;
  double Ratio = 0.25;
  bool On = true;
  template <class Self, class Visit>
  static void YamlFields(Self& self, Visit&& visit) {
    visit("Small", self.Small, "small");
    visit("Negative", self.Negative, "negative");
    visit("Ratio", self.Ratio, "ratio");
    visit("On", self.On, "on");
  }
};

// Numbers and booleans are written plain, but the key "on" is double-quoted because a reader could
// take it as a boolean.
TEST(YAMLOperatorTest, NumbersAndBooleansArePlain) {
  EXPECT_EQ(MarshalOrDie(NewYAMLOperator(Numbers{})),
            "small: 7\nnegative: -3\nratio: 0.25\n\"on\": true\n");
}

// Continuation lines of a record line up with its first key after "- ". The second item's zero
// count is dropped by omitempty.
TEST(YAMLOperatorTest, SequencesOfRecordsAlignUnderTheDash) {
  std::vector<Inner> items = {{"a", 1}, {"b", 0}};
  std::map<std::string, std::vector<Inner>> m = {{"items", items}};
  EXPECT_EQ(MarshalOrDie(NewYAMLOperator(m, WithYamlCommentsTagFlag(kHeadComment))),
            "items:\n    - name: a\n      count: 1\n    - name: b\n");
}

// A type with MarshalYAML is written as whatever that returns, and a returned error is passed up
// as Marshal's error with its text unchanged.
struct SelfWriting {
  bool fail = false;
  base::Result<std::map<std::string, int>> MarshalYAML() const {
    if (fail) return base::Error("cannot write this");
    return std::map<std::string, int>{{"made", 1}};
  }
};

TEST(YAMLOperatorTest, ValuesThatWriteThemselvesAndNodes) {
  EXPECT_EQ(MarshalOrDie(NewYAMLOperator(SelfWriting{})), "made: 1\n");
  auto failed = NewYAMLOperator(SelfWriting{true}, WithYamlCommentsTagFlag(kHeadComment)).Marshal();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "cannot write this");

  // A null shared_ptr is written as the document "null\n".
  std::shared_ptr<Inner> none;
  EXPECT_EQ(MarshalOrDie(NewYAMLOperator(none)), "null\n");

  // An empty mapping that carries a foot comment comes out as the comments alone.
  YamlNode comments = YamlNode::Mapping();
  // The head comment already starts with "#" and is written as is.
  comments.HeadComment = "# top";
  // In the expected output, foot lines without "#" get "# ", "# second" is not prefixed twice,
  // empty and blank lines stay as they are, and no newline follows the last line.
  comments.FootComment = "first\n# second\n\n  \nlast";
  EXPECT_EQ(MarshalOrDie(NewYAMLOperator(comments, WithYamlCommentsTagFlag(kFootComment))),
            "# top\n# first\n# second\n\n  \n# last");
  YamlNode no_head = YamlNode::Mapping();
  no_head.FootComment = "only";
  // The placement flag does not stop a node's own foot comment from being written.
  EXPECT_EQ(MarshalOrDie(NewYAMLOperator(no_head, WithYamlCommentsTagFlag(kHeadComment))),
            "# only");
}

// Zero, empty text, empty containers, null pointers and records whose fields are all empty count
// as empty. A record with one nonzero field, a pointer to zero and true do not.
TEST(YAMLOperatorTest, IsValueEmpty) {
  EXPECT_TRUE(isValueEmpty(0));
  EXPECT_TRUE(isValueEmpty(std::string()));
  EXPECT_TRUE(isValueEmpty(std::vector<int>()));
  EXPECT_TRUE(isValueEmpty(std::map<std::string, int>()));
  EXPECT_TRUE(isValueEmpty(std::shared_ptr<int>()));
  EXPECT_TRUE(isValueEmpty(Inner{}));
  EXPECT_FALSE(isValueEmpty(Inner{"", 1}));
  EXPECT_FALSE(isValueEmpty(std::make_shared<int>(0)));
  EXPECT_FALSE(isValueEmpty(false == false));
}

// Key order follows the visit order in the config types. Fields that are zero in the template,
// such as timeout and retry_msg_max_times, are absent, so they carry omitempty.
TEST(YAMLOperatorTest, TemplateIsWrittenExactly) {
  auto out = MarshalAgentConfig(config::TemplateConfig());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "base:\n"
            "    agent_version: agent_version_value\n"
            "    agent_uuid: agent_uuid_value\n"
            "    client_ip: client_ip_value\n"
            "    server_ip: server_ip_value\n"
            "    cipher_enable: false\n"
            "mqtt:\n"
            "    sub_qos: 1\n"
            "    pub_qos: 1\n"
            "    retain: true\n"
            "    mqtt_host: mqtt_host_value\n"
            "    mqtt_port: mqtt_port_value\n"
            "    mqtt_protocol: 5\n"
            "    mqtt_transport: tcp\n"
            "    mqtt_keepalive: 60\n"
            "    mqtt_clean_start: false\n"
            "    mqtt_session_expiry_inteval: 150\n"
            "    shading_mtu: 750000\n"
            "    msg_max_size: 7500000\n"
            "    mqtt_return_topic: agent-return-topic\n"
            "    user_name: mqtt_username_value\n"
            "    pass_word: mqtt_password_value\n"
            "log:\n"
            "    log_level: 5\n"
            "    agent_log_path: /opt/oska-agent/var/log/logs/oska-agent.log\n"
            "    maxsize: 100\n"
            "    maxbackups: 10\n"
            "    maxage: 7\n"
            "    compress: true\n"
            "    report_caller: true\n"
            "db:\n"
            "    path: /opt/oska-agent/var/db\n");

  auto cfg = config::TemplateConfig();
  cfg.Base->Timeout = 30;
  cfg.Base->RetryMaxTimes = 3;
  cfg.Base->ClientIP = "10.0.0.7";
  auto changed = MarshalAgentConfig(cfg);
  ASSERT_TRUE(changed.ok());
  // Once set, timeout appears after server_ip and retry_msg_max_times after cipher_enable, so
  // position comes from declaration order, not from the order the fields were set.
  EXPECT_THAT(*changed, ::testing::HasSubstr("    client_ip: 10.0.0.7\n    server_ip: "
                                             "server_ip_value\n    timeout: 30\n    "
                                             "cipher_enable: false\n    retry_msg_max_times: 3\n"));
}

}  // namespace
}  // namespace oska::utils
