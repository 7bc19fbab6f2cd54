/// <reference types="vite/client" />

// The program's version, put in by the build (vite.config.ts).
declare const __QUILNEX_VERSION__: string;
