/*
 * Checks the configuration file and the payload key the way `start` would use them, and reports
 * every problem found. ConfigTest collects the file's validation problems, loads the key, builds
 * the cipher and decrypts the broker password with it. ConfigTestRun prints the outcome and turns
 * it into the exit status.
 */
#include "commands/configtest.h"

#include <ostream>

#include "config/loader.h"
#include "utils/aes_cipher.h"
#include "utils/payload_key.h"

namespace oska::commands {

const char* const kPasswordExpected =
    "expected the Base64 text of the password encrypted with AES-256-CBC under the payload key "
    "and IV of etc/payload.key (see the README)";

std::vector<config::ConfigProblem> ConfigTest(const std::string& config_path,
                                              const std::filesystem::path& key_path) {
  config::AgentConfig cfg;
  std::vector<config::ConfigProblem> problems = config::ValidateConfigFile(config_path, {}, &cfg);

  auto key = utils::LoadPayloadKey(key_path);
  // Without a key or a cipher the password cannot be checked, so the problems found so far are
  // returned with this one added.
  if (!key.ok()) {
    problems.push_back({key_path.string(), "", key.error().text()});
    return problems;
  }
  auto cipher = utils::AESCipher::Create(*key);
  if (!cipher.ok()) {
    problems.push_back({key_path.string(), "", cipher.error().text()});
    return problems;
  }
  // The broker password is sent only when both credentials are set, and only then decrypted.
  if (cfg.Mqtt && !cfg.Mqtt->UserName.empty() && !cfg.Mqtt->PassWord.empty()) {
    auto plain = cipher->Decrypt(cfg.Mqtt->PassWord);
    if (!plain.ok()) {
      problems.push_back({config_path, "mqtt.pass_word",
                          "does not decrypt with the payload key (" + plain.error().text() + "); " +
                              kPasswordExpected});
    } else if (plain->empty()) {
      // A password that decrypts, but to nothing, is reported as well.
      problems.push_back({config_path, "mqtt.pass_word",
                          std::string("decrypts to an empty password; ") + kPasswordExpected});
    }
  }
  return problems;
}

int ConfigTestRun(std::ostream& out, std::ostream& err) {
  const std::string path = config::DefaultConfigPath();
  const std::filesystem::path key = utils::PayloadKeyPath();
  auto problems = ConfigTest(path, key);
  if (problems.empty()) {
    out << path << ": configuration OK\n" << key.string() << ": payload key OK\n";
    return 0;
  }
  for (const auto& p : problems) err << p.Text() << '\n';
  // Two problems end with "configuration test failed: 2 problems", and one ends with "1 problem".
  err << "configuration test failed: " << problems.size()
      << (problems.size() == 1 ? " problem\n" : " problems\n");
  return 1;
}

}  // namespace oska::commands
