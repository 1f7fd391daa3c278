import { defineConfig } from "vite";

// The interface is served by the Velloran process from web/dist; in
// development Vite serves it on 127.0.0.1:5173 and hands /api to the
// process on its default port.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false, target: "es2020" },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
    proxy: { "/api": "http://127.0.0.1:8100" },
  },
});
