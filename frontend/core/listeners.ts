// A set of callbacks that a module calls on some occasion.

export class Listeners<Args extends unknown[] = []> {
  private readonly set = new Set<(...args: Args) => void>();

  /** Adds a callback; returns its removal. */
  add(fn: (...args: Args) => void): () => void {
    this.set.add(fn);
    return () => {
      this.set.delete(fn);
    };
  }

  /** Calls each callback added so far, in order; one added or removed meanwhile does not change this call. */
  each(run: (fn: (...args: Args) => void) => void): void {
    for (const fn of [...this.set]) run(fn);
  }
}
