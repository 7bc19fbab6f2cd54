import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

// Two documents share one runtime chunk. File names are stable (no content hash) so the
// executable's asset table and the documents always agree on them.
const outDir = process.env.QUILNEX_PAGES_OUT_DIR ?? resolve(import.meta.dirname, 'dist');

// The program's version is the project version of the top CMakeLists.txt: the CMake build
// hands it over; Vite run on its own (the unit tests, a development server) reads it there.
function programVersion(): string {
  if (process.env.QUILNEX_VERSION) return process.env.QUILNEX_VERSION;
  const project = readFileSync(resolve(import.meta.dirname, '..', 'CMakeLists.txt'), 'utf8');
  const found = /project\(quilnex VERSION ([0-9.]+)/.exec(project);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1];
}

export default defineConfig({
  plugins: [react()],
  define: { __QUILNEX_VERSION__: JSON.stringify(programVersion()) },
  base: '/',
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        island: resolve(import.meta.dirname, 'island.html'),
      },
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
