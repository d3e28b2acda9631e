// placeholder until the module lands
export async function ensureCubismCore(): Promise<void> {}
