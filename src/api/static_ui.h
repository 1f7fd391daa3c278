// Serving the built interface (`web/dist`) beside the API.
//
// `assets/` is served as files under /assets; every other GET path answers
// `index.html`, read afresh on each request, so client-side routes of the
// interface load the page. A path under /api/ never gets the page: an
// unknown API path is answered 404. Mount after every API route.
#pragma once

#include <filesystem>

namespace velloran::api {

class ApiApp;

// Adds the /assets route (when `dist/assets` exists) and the catch-all (when
// `dist/index.html` exists). Returns false when neither was added.
bool mount_static_ui(ApiApp& app, const std::filesystem::path& dist);

// The Content-Type for a file name, by extension.
const char* content_type_for(const std::filesystem::path& file);

}  // namespace velloran::api
