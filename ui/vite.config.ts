/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The launcher's build runs this with TOLMO_PAGE_OUT pointing into its build
// tree and embeds whatever lands there; a plain `npm run build` goes to ../dist.
// The page must come out as index.html plus one script and one style sheet
// under /assets/, so there are no lazy imports and no code splitting.
export default defineConfig({
  base: "/",
  plugins: [react()],
  define: {
    // The account service address of the build (CMake passes its setting).
    __TOLMO_ACCOUNT_URL__: JSON.stringify(
      process.env.TOLMO_ACCOUNT_URL ?? "https://localhost:47801",
    ),
  },
  css: {
    modules: {
      // Scoped per view, yet readable: _playButton_1x2y3.
      generateScopedName: "_[local]_[hash:base64:5]",
    },
  },
  build: {
    outDir: process.env.TOLMO_PAGE_OUT ?? "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Everything is served from memory; inlining small files keeps it to three.
    assetsInlineLimit: 100_000,
    reportCompressedSize: false,
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./test-setup.ts"],
    include: ["**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
