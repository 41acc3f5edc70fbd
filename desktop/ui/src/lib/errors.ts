// Failure helpers: every screen reads a failed command only through these, whether the core
// refused with a {code, message} object or with a plain text.

export const fallbackMessage = "Something went wrong. Try again.";

function isBlank(text: string): boolean {
  return text.trim() === "";
}

/** A readable sentence for any failure value, never empty. */
export function errorMessage(failure: unknown): string {
  if (typeof failure === "string") return isBlank(failure) ? fallbackMessage : failure;
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    const message = (failure as { message: unknown }).message;
    if (typeof message === "string" && !isBlank(message)) return message;
  }
  return fallbackMessage;
}

/** Whether the core refused to write the settings because a newer launcher wrote the file: it
 *  then refuses every change, in these words, with or without a code. */
export function isNewerSettingsFile(failure: unknown): boolean {
  return errorMessage(failure).includes("settings file is from a newer launcher");
}

/** The failure's kebab-case code, or null for texts and code-less failures. */
export function errorCode(failure: unknown): string | null {
  if (failure !== null && typeof failure === "object" && "code" in failure) {
    const code = (failure as { code: unknown }).code;
    if (typeof code === "string") return code;
  }
  return null;
}
