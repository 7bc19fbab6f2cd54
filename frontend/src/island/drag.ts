// Dragging the island window: a press that moves 4 px starts the window manager's move
// loop; each pause of the window's movement (180 ms without a move event) saves the place.
// A pause while the button is still held saves the place and keeps the drag open, so the
// drag ends only once the button is up, with one last capture where the user let go.

export const DRAG_THRESHOLD_PX = 4;
export const SETTLE_MS = 180;
export const START_CHECK_MS = 250;

type Handle = ReturnType<typeof setTimeout>;

export interface DragDeps {
  startDragging(): Promise<unknown>;
  /** Whether the primary button is still held; a failure counts as released. */
  isPrimaryButtonDown(): Promise<boolean>;
  captureLayout(): Promise<unknown>;
  setDragging(on: boolean): void;
  setTimeout(fn: () => void, ms: number): Handle;
  clearTimeout(handle: Handle): void;
  warn(message: string, error: unknown): void;
}

export const exceedsThreshold = (dx: number, dy: number): boolean =>
  Math.hypot(dx, dy) >= DRAG_THRESHOLD_PX;

export class DragController {
  private token = 0;
  private lastToken = 0;
  private settle: Handle | null = null;
  private capturing = false;
  private movedSinceCapture = false;
  private disposed = false;

  constructor(private readonly deps: DragDeps) {}

  get dragging(): boolean {
    return this.token !== 0;
  }

  /** The press has moved far enough: hand the window to the move loop. */
  begin(): void {
    if (this.disposed) return;
    this.cancelSettle();
    const mine = ++this.lastToken;
    this.token = mine;
    this.movedSinceCapture = false;
    this.deps.setDragging(true);
    this.deps
      .startDragging()
      .catch((err: unknown) => {
        this.deps.warn('Failed to drag island window:', err);
        if (this.token === mine) this.end();
      })
      .finally(() => {
        this.deps.setTimeout(() => {
          if (this.token === mine && this.settle === null && !this.capturing) this.end();
        }, START_CHECK_MS);
      });
  }

  /** The window moved; moves outside a drag are the program placing the window. */
  windowMoved(): void {
    if (this.token === 0 || this.disposed) return;
    this.movedSinceCapture = true;
    this.armSettle();
  }

  dispose(): void {
    this.disposed = true;
    this.cancelSettle();
    this.token = 0;
  }

  private armSettle(): void {
    this.cancelSettle();
    const mine = this.token;
    this.settle = this.deps.setTimeout(() => {
      this.settle = null;
      void this.settled(mine);
    }, SETTLE_MS);
  }

  private cancelSettle(): void {
    if (this.settle !== null) this.deps.clearTimeout(this.settle);
    this.settle = null;
  }

  private async settled(mine: number): Promise<void> {
    if (this.disposed || this.token !== mine) return;
    this.capturing = true;
    try {
      const held = await this.deps.isPrimaryButtonDown().then((v) => v === true, () => false);
      if (this.disposed || this.token !== mine) return;
      if (held && !this.movedSinceCapture) {
        // Held still: look again shortly, so the release is noticed without a move.
        if (this.settle === null) this.armSettle();
        return;
      }
      this.movedSinceCapture = false;
      try {
        await this.deps.captureLayout();
      } catch (err) {
        this.deps.warn('Failed to persist island layout:', err);
      }
      if (this.disposed || this.token !== mine) return;
      if (!held) this.end();
      else if (this.settle === null) this.armSettle();
    } finally {
      this.capturing = false;
    }
  }

  private end(): void {
    this.cancelSettle();
    this.token = 0;
    this.deps.setDragging(false);
  }
}
