// live2dcubismcore.min.js: the l2d moc3 runtime compiled to WebAssembly, with its facade.
(function () {
