// The script the program injects into every page at document start, built on its own into
// one classic script (vite.host.config.ts). The program puts its configuration for the
// window, as one JSON literal, where the placeholder below stands.
import type { BridgeConfig } from './bridge';
import { installHost } from './host';

declare const __QUILNEX_CONFIG__: BridgeConfig;

installHost(window, __QUILNEX_CONFIG__);
