import { defineConfig } from 'vitest/config';

// Served by the gateway under /admin; the output directory is chosen by the CMake target
// (ZZ_DASHBOARD_OUT), so the source tree stays clean.
export default defineConfig({
  base: '/admin/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.ZZ_DASHBOARD_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsDir: 'assets',
    reportCompressedSize: false,
  },
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
  },
});
