// The file-system layer the store's LevelDB reads its tables through.
#pragma once

#include <memory>

namespace leveldb {
class Env;
}  // namespace leveldb

namespace oska::store::db {

// Passes everything to `base`. Where `base` is the process's own file system (Env::Default),
// table files are read with pread instead of being mapped into memory: a mapped table's pages
// count in the process's resident size for as long as the table is open, though they are only
// the kernel's file cache; storing and delivering a large result showed as about a hundred
// megabytes more resident memory than the agent held. Any other `base` (an in-memory file system,
// a wrapper that injects faults) opens its table files itself.
// `base` must outlive the returned Env.
std::unique_ptr<leveldb::Env> NewPreadEnv(leveldb::Env* base);

}  // namespace oska::store::db
