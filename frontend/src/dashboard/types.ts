// The core's data as the dashboard receives it (JSON objects with snake_case keys).

export interface UserInfo {
  id: string;
  email: string;
  display_name: string | null;
  avatar_url: string | null;
  account_state?: string;
}

export interface StatsSummary {
  total_usage_count: number;
  total_char_count: number;
  streak_days: number;
  saved_keystrokes: number;
  saved_time_seconds: number;
}

export interface HistoryEntry {
  id: number;
  created_at: string;
  raw_text: string;
  polished_text: string;
  context: string;
}

export interface HistoryPage {
  entries: HistoryEntry[];
  total: number;
}

export interface MicrophoneInfo {
  name: string;
  is_default: boolean;
}

export interface Hotword {
  id: string;
  term: string;
  category: string;
  scenes: string[];
  enabled: boolean;
  created_at?: string;
  updated_at?: string;
  needs_sync?: boolean;
}

export interface PermissionStatus {
  accessibility: boolean;
  is_macos: boolean;
}

/** The settings object; the dashboard edits a few fields and carries the rest unchanged. */
export interface Settings {
  hotkey_trigger: string;
  long_record_key: string;
  command_mode_enabled: boolean;
  activation_policy: string;
  selected_microphone: string | null;
  [field: string]: unknown;
}

export interface CommandResult {
  result_text: string;
  [field: string]: unknown;
}

/** The text of a failure, for the console and for the error boxes that show it. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
