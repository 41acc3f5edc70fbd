// Build-time constants that vite.config.js defines.
declare const __TOVRIN_WEBSITE__: string;
