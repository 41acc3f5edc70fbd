// Types of the safety lint, for the test that runs it.
export function lintFile(path: string, source?: string): string[];
export function lintTree(folder?: string): string[];
