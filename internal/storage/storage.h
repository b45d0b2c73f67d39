#pragma once
// Opens both databases at start-up and reports their status; supplies the storage-backed
// implementations of the interfaces that name resolution and descriptor lookup read through.
//
// Threads: Setup runs once at start-up before other threads use storage. StatusInfo and
// Version block on SQLite; call them from worker threads.
#include <cstdint>
#include <string>

#include "internal/config/names/sources.h"
#include "internal/encoders/protodescriptor/lookup.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/error.h"
#include "platform/json/writer.h"

namespace sqlite::sqlstats {
class Tracer;
}

namespace qx::storage {

struct Connections {
  int64_t ReadOnly = 0;   // "readonly"
  int64_t ReadWrite = 0;  // "readwrite"
};

struct CoreStatus {
  std::string FileName;                    // "filename"
  int64_t FileBytes = -1;                  // "filebytes"; -1 when the file cannot be examined
  ::qx::storage::Connections Connections;  // "connections"
  core::Counts Entities;                   // "entities"
};

struct TrafficStatus {
  std::string FileName;
  int64_t FileBytes = -1;
  ::qx::storage::Connections Connections;
  traffic::Counts Entities;
};

struct Status {
  CoreStatus Core;            // "core"
  TrafficStatus Traffic;      // "traffic"
  std::string SQLiteVersion;  // "sqlite", omitted when empty
};

// Process-wide: one pair of databases and SQL tracers per running qx.
// Makes the SQL statistics tracer of the configuration database (with its named
// counters when `trace` is set), opens "qx.db" with it, then "traffic.db" with a second,
// bare tracer. The first error is returned.
platform::Status Setup(bool trace);
// The configuration database's tracer (the trace server shows it); null before Setup.
sqlite::sqlstats::Tracer* GetTracer();

Status StatusInfo();
// The SQLite version in a read-only transaction "sqlite version"; empty without one.
std::string Version();
void WriteJson(platform::json::Writer& w, const Status& s);

// The configuration store and caches as name resolution reads them.
config::names::ConfigStore& NamesConfigStore();
config::names::ResolutionCache& NamesResolutionCache();
// Reads every stored descriptor row in its own read-only transaction.
encoders::protodescriptor::DescriptorRowsReader DescriptorRows();

}  // namespace qx::storage
