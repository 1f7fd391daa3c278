// Between the pack routes and the pack builder: build a pack, find the last
// one built, and answer the export dialog's preview (what is ready to go,
// what is not and why) without writing a file or reading the schema.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "services/disclosure_pack.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
class MatterClaims;

class ExportService {
 public:
  ExportService(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims)
      : store_(store), adapter_(adapter), claims_(claims) {}

  BuiltPack build_pack(const std::string& job_id, const DisclosurePackOptions& options);
  // The retained zip, else the older-named one, else none.
  std::optional<std::filesystem::path> pack_path(const std::string& job_id);
  // DisclosurePackError "Matter {job_id} not found" for an unknown Matter.
  Json preview(const std::string& job_id);
  // Whether a pack was built, from the exports folder itself. ValueError
  // "Matter not found: {job_id}" for an unknown Matter.
  Json export_status(const std::string& job_id);

 private:
  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  MatterClaims& claims_;
};

}  // namespace velloran::services
