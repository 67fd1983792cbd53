import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// One page, one script, one style sheet: the backend carries them inside the executable.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    cssCodeSplit: false,
    assetsInlineLimit: 100000,
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
