#include "msg/event/script/body.h"

#include "msg/event/tools/answer.h"
#include "msg/event/tools/body.h"

namespace oska::event::script {

Decoded DecodeMsgScript(std::string_view body) {
  Decoded d;
  tools::FieldReader r(body);
  r.Text("script", d.body.Script);
  d.body.HasParam = r.TextList("param", d.body.Param);
  r.Text("executeUser", d.body.ExeUser);
  r.Text("executeDirectory", d.body.ExeDir);
  d.body.HasEnv = r.TextMap("envParams", d.body.EnvParam);
  r.Int("timeout", d.body.ScriptTime);
  d.error = r.error();
  return d;
}

std::string EncodeResult(const ScriptOutcome& run, const types::IEventPool* pool,
                         const types::MessageExtend& record, std::int64_t type) {
  types::Json data;
  types::to_json(data, types::ExecResult{run.std_out, run.std_err, run.runtime_ms, run.exit_code});
  return tools::EncodeResult(pool, record, type, run.code, run.content, std::move(data));
}

}  // namespace oska::event::script
