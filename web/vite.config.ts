import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The shell embeds exactly three files (the page, one script, one style
// sheet), so nothing is split out and no public folder is copied.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    // a cap for a hung test on a busy machine, not a speed goal
    testTimeout: 20000,
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
