// Import boundaries of the document (frontend/): windows -> stage -> core, never back;
// no window imports another window; no import cycles. Checked by `npm run lint`.
/** @type {import('dependency-cruiser').IConfiguration} */
module.exports = {
  forbidden: [
    {
      name: "no-cycle",
      severity: "error",
      comment:
        "Modules that import each other in a circle cannot be read, tested or changed alone; " +
        "this holds for type imports and chunks loaded lazily (import()) too.",
      from: {},
      to: { circular: true },
    },
    {
      name: "core-stays-below",
      severity: "error",
      comment: "frontend/core is shared by every window; it imports neither the stage nor a window nor the entry.",
      from: { path: "^frontend/core/" },
      to: { path: "^frontend/(stage/|windows/|[^/]+\\.ts$)" },
    },
    {
      name: "stage-below-windows",
      severity: "error",
      comment: "The stage draws the model; it imports frontend/core only, never a window or the entry.",
      from: { path: "^frontend/stage/" },
      to: { path: "^frontend/", pathNot: "^frontend/(core|stage)/" },
    },
    {
      name: "windows-apart",
      severity: "error",
      comment: "A window talks to another window through the event catalogue and the shell, never by import.",
      from: { path: "^frontend/windows/([^/]+)/" },
      to: { path: "^frontend/windows/", pathNot: "^frontend/windows/$1/" },
    },
    {
      name: "no-previous-display-layer",
      severity: "error",
      comment:
        "The character is drawn by our own display layer (frontend/stage/live2d/). pixi.js and its Live2D plugin are kept " +
        "only as the tests' reference, reached from the development render check page alone.",
      from: { pathNot: "^frontend/stage/live2d/render-check-old\\.ts$" },
      to: { path: "(^|/)node_modules/(pixi|@pixi/)" },
    },
    {
      name: "document-in-frontend",
      severity: "error",
      comment:
        "The document lives in frontend/ and its folders are its layers (entry, windows, stage, core); " +
        "it imports nothing from outside frontend/ but packages and the tables it shares with the backend (common/*.json). Unit tests beside the code may use the shared fakes of tests/support/.",
      from: { path: "^frontend/", pathNot: "\\.test\\.ts$" },
      to: { pathNot: "^(frontend/|node_modules/|common/[^/]+\\.json$)", dependencyTypesNot: ["core"] },
    },
    {
      name: "entry-is-top",
      severity: "error",
      comment: "The entry (frontend/*.ts) starts the windows; nothing imports it back.",
      from: { pathNot: "^frontend/[^/]+\\.ts$" },
      to: { path: "^frontend/[^/]+\\.ts$" },
    },
  ],
  options: {
    parser: "swc",
    doNotFollow: { path: "node_modules" },
    exclude: { path: "(^|/)build[^/]*/" },
    moduleSystems: ["es6", "cjs"],
    tsPreCompilationDeps: true,
    // Package subpaths (pixi-live2d-display/cubism4) resolve through their exports, as the bundler resolves them.
    enhancedResolveOptions: { exportsFields: ["exports"], conditionNames: ["import", "require", "default"] },
  },
};
