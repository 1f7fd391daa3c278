/*
 * Builds a self-contained HTML page, with its styles inline and no script, that names the occupied
 * loopback address.
 */
#include "app/port_conflict_page.h"

namespace velloran::app {

std::string port_conflict_page(int port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // A raw literal ends at the first closing parenthesis followed by a double quote, so that pair
  // must not appear in the page's text or styles.
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Velloran</title>
<style>
body{margin:0;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;background:#F7F7F8;color:#0A0A0B;
  display:flex;align-items:center;justify-content:center;min-height:100vh}
.card{max-width:540px;padding:36px;text-align:center}
.bar{display:inline-block;width:120px;border-top:10px solid #064E2B;margin-bottom:22px}
h1{font-size:18px;font-weight:600;margin:0 0 12px}
p{font-size:14px;color:#4A4D55;line-height:1.65;margin:0 0 10px}
code{background:#E5E7EB;padding:2px 6px;border-radius:4px;font-size:13px}
</style></head>
<body><div class="card"><div class="bar"></div>
<h1>Velloran can't start</h1>
<p>Port <code>)" +
         address +
         R"(</code> is already in use. Velloran may already be running, or another application is using it.</p>
<p>Quit the other instance (or the conflicting app), then open Velloran again.</p>
</div></body></html>
)";
}

}  // namespace velloran::app
