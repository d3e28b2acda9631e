/** Writes the console line "PRODUCT_EVENT {name} {json}". */
export function logProductEvent(name: string, data?: Record<string, unknown>): void {
  console.log(`PRODUCT_EVENT ${name} ${JSON.stringify(data ?? {})}`);
}
