// The Live2DCubismCore global on top of the l2dw_* entry points (bindings.cpp).
// This file is compiled into the module's scope (emcc --post-js), so it sees the
// module's exports (_l2dw_*), its heap views (HEAPU8, HEAPF32, ...) and UTF8ToString.
//
// Memory may grow while other models load, which detaches every view into the old
// buffer. Therefore:
//  - static model data (ids, ranges, indices, UVs, masks, ...) is copied once into
//    arrays the facade owns;
//  - parameter values and part opacities are facade-owned arrays that the caller may
//    keep and write at any time; update() copies them in and the clamped values back;
//  - results of update() are views into the module's memory, re-created on access
//    whenever the memory buffer has changed.

var L2DW_SLOT = {
  canvas: 0,
  parameterCount: 1, parameterIds: 2, parameterTypes: 3, parameterMinimums: 4, parameterMaximums: 5,
  parameterDefaults: 6, parameterKeyCounts: 7, parameterKeyValues: 8, parameterValues: 9, parameterRepeats: 10,
  partCount: 11, partIds: 12, partParents: 13, partOpacities: 14,
  drawableCount: 15, drawableIds: 16, constantFlags: 17, textureIndices: 18, parentParts: 19, maskCounts: 20,
  masks: 21, vertexCounts: 22, indexCounts: 23, indices: 24, uvs: 25, dynamicFlags: 26, drawOrders: 27,
  renderOrders: 28, opacities: 29, multiplyColors: 30, screenColors: 31, positions: 32,
  count: 33
};

var l2dwLogFunction = null;

function l2dwLog(message) {
  if (typeof l2dwLogFunction === 'function') {
    try { l2dwLogFunction(message); } catch (e) { /* a failing logger must not break loading */ }
  }
}

function l2dwCopyInt32(ptr, n) { return HEAP32.slice(ptr >> 2, (ptr >> 2) + n); }
function l2dwCopyFloat32(ptr, n) { return HEAPF32.slice(ptr >> 2, (ptr >> 2) + n); }
function l2dwCopyUint8(ptr, n) { return HEAPU8.slice(ptr, ptr + n); }
function l2dwPointerAt(table, i) { return HEAPU32[(table >> 2) + i]; }

function l2dwStrings(table, n) {
  var out = new Array(n);
  for (var i = 0; i < n; ++i) out[i] = UTF8ToString(l2dwPointerAt(table, i));
  return out;
}

// Copies the arrays behind a table of pointers; lengths[i] elements each.
function l2dwCopyEach(table, lengths, copy) {
  var n = lengths.length, out = new Array(n);
  for (var i = 0; i < n; ++i) out[i] = copy(l2dwPointerAt(table, i), lengths[i]);
  return out;
}

// Copies bytes into the module's memory; the caller frees the returned address.
function l2dwCopyIn(bytes) {
  var ptr = _l2dw_alloc(bytes.length);
  if (!ptr) return 0;
  HEAPU8.set(bytes, ptr);
  return ptr;
}

function l2dwAsBytes(buffer) {
  if (buffer instanceof ArrayBuffer) return new Uint8Array(buffer);
  if (ArrayBuffer.isView(buffer)) return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  return null;
}

function l2dwWithBytes(buffer, fn) {
  var bytes = l2dwAsBytes(buffer);
  if (!bytes) return null;
  var ptr = l2dwCopyIn(bytes);
  if (!ptr) return null;
  try { return fn(ptr, bytes.length); } finally { _l2dw_free(ptr); }
}

function L2dwMoc(ptr) {
  this._ptr = ptr;
  this.version = _l2dw_moc_version(ptr);
}

L2dwMoc.fromArrayBuffer = function (buffer) {
  var ptr = l2dwWithBytes(buffer, function (p, n) { return _l2dw_moc_load(p, n); });
  if (!ptr) {
    l2dwLog('[CSM] [E]Moc.fromArrayBuffer: ' + (buffer ? UTF8ToString(_l2dw_last_error()) : 'no data'));
    return null;
  }
  return new L2dwMoc(ptr);
};

// 1 when the bytes form a complete, consistent moc3 file this runtime can load, else 0.
function l2dwHasMocConsistency(buffer) {
  var r = l2dwWithBytes(buffer, function (p, n) { return _l2dw_moc_consistent(p, n); });
  return r ? 1 : 0;
}
L2dwMoc.hasMocConsistency = l2dwHasMocConsistency;
L2dwMoc.prototype.hasMocConsistency = l2dwHasMocConsistency;

L2dwMoc.prototype._release = function () {
  if (this._ptr) _l2dw_moc_release(this._ptr);
  this._ptr = 0;
};

// Views into module memory that are rebuilt after the memory has grown.
function L2dwLiveViews(build) {
  this._build = build;
  this._buffer = null;
  this._views = null;
}
L2dwLiveViews.prototype.get = function () {
  if (this._buffer !== HEAPU8.buffer) {
    this._buffer = HEAPU8.buffer;
    this._views = this._build();
  }
  return this._views;
};

function l2dwLive(target, name, live, key) {
  Object.defineProperty(target, name, {
    enumerable: true,
    get: function () { return live.get()[key]; }
  });
}

function L2dwModel(handle) {
  var t = _l2dw_model_layout(handle) >> 2;
  var at = function (slot) { return HEAPU32[t + slot]; };
  var S = L2DW_SLOT;
  this._handle = handle;

  var canvas = at(S.canvas) >> 2;
  this.canvasinfo = {
    CanvasWidth: HEAPF32[canvas],
    CanvasHeight: HEAPF32[canvas + 1],
    CanvasOriginX: HEAPF32[canvas + 2],
    CanvasOriginY: HEAPF32[canvas + 3],
    PixelsPerUnit: HEAPF32[canvas + 4]
  };

  var pn = at(S.parameterCount);
  var keyCounts = l2dwCopyInt32(at(S.parameterKeyCounts), pn);
  this._parameterValuesPtr = at(S.parameterValues);
  this.parameters = {
    count: pn,
    ids: l2dwStrings(at(S.parameterIds), pn),
    types: l2dwCopyInt32(at(S.parameterTypes), pn),
    minimumValues: l2dwCopyFloat32(at(S.parameterMinimums), pn),
    maximumValues: l2dwCopyFloat32(at(S.parameterMaximums), pn),
    defaultValues: l2dwCopyFloat32(at(S.parameterDefaults), pn),
    values: l2dwCopyFloat32(at(S.parameterValues), pn),
    keyCounts: keyCounts,
    keyValues: l2dwCopyEach(at(S.parameterKeyValues), keyCounts, l2dwCopyFloat32),
    repeats: l2dwCopyUint8(at(S.parameterRepeats), pn)
  };

  var qn = at(S.partCount);
  this._partOpacitiesPtr = at(S.partOpacities);
  this.parts = {
    count: qn,
    ids: l2dwStrings(at(S.partIds), qn),
    opacities: l2dwCopyFloat32(at(S.partOpacities), qn),
    parentIndices: l2dwCopyInt32(at(S.partParents), qn)
  };

  var dn = at(S.drawableCount);
  var vertexCounts = l2dwCopyInt32(at(S.vertexCounts), dn);
  var indexCounts = l2dwCopyInt32(at(S.indexCounts), dn);
  var maskCounts = l2dwCopyInt32(at(S.maskCounts), dn);
  var twice = new Array(dn);
  for (var i = 0; i < dn; ++i) twice[i] = vertexCounts[i] * 2;
  var copyUint16 = function (p, n) { return HEAPU16.slice(p >> 1, (p >> 1) + n); };

  var pointers = {
    dynamicFlags: at(S.dynamicFlags), drawOrders: at(S.drawOrders), renderOrders: at(S.renderOrders),
    opacities: at(S.opacities), multiplyColors: at(S.multiplyColors), screenColors: at(S.screenColors),
    positions: at(S.positions)
  };
  var positionPointers = new Array(dn);
  for (var j = 0; j < dn; ++j) positionPointers[j] = l2dwPointerAt(pointers.positions, j);
  var live = new L2dwLiveViews(function () {
    var buf = HEAPU8.buffer, positions = new Array(dn);
    for (var k = 0; k < dn; ++k) positions[k] = new Float32Array(buf, positionPointers[k], twice[k]);
    return {
      dynamicFlags: new Uint8Array(buf, pointers.dynamicFlags, dn),
      drawOrders: new Int32Array(buf, pointers.drawOrders, dn),
      renderOrders: new Int32Array(buf, pointers.renderOrders, dn),
      opacities: new Float32Array(buf, pointers.opacities, dn),
      multiplyColors: new Float32Array(buf, pointers.multiplyColors, dn * 4),
      screenColors: new Float32Array(buf, pointers.screenColors, dn * 4),
      vertexPositions: positions
    };
  });

  var self = this;
  var drawables = {
    count: dn,
    ids: l2dwStrings(at(S.drawableIds), dn),
    constantFlags: l2dwCopyUint8(at(S.constantFlags), dn),
    textureIndices: l2dwCopyInt32(at(S.textureIndices), dn),
    parentPartIndices: l2dwCopyInt32(at(S.parentParts), dn),
    maskCounts: maskCounts,
    masks: l2dwCopyEach(at(S.masks), maskCounts, l2dwCopyInt32),
    vertexCounts: vertexCounts,
    indexCounts: indexCounts,
    indices: l2dwCopyEach(at(S.indices), indexCounts, copyUint16),
    vertexUvs: l2dwCopyEach(at(S.uvs), twice, l2dwCopyFloat32),
    resetDynamicFlags: function () {
      if (self._handle) _l2dw_model_reset_dynamic_flags(self._handle);
    }
  };
  ['dynamicFlags', 'drawOrders', 'renderOrders', 'opacities', 'multiplyColors', 'screenColors',
   'vertexPositions'].forEach(function (key) { l2dwLive(drawables, key, live, key); });
  this.drawables = drawables;
}

L2dwModel.fromMoc = function (moc) {
  if (!moc || !moc._ptr) {
    l2dwLog('[CSM] [E]Model.fromMoc: no moc');
    return null;
  }
  var handle = _l2dw_model_create(moc._ptr);
  if (!handle) {
    l2dwLog('[CSM] [E]Model.fromMoc: model could not be created');
    return null;
  }
  return new L2dwModel(handle);
};

L2dwModel.prototype.update = function () {
  if (!this._handle) return;
  var values = this.parameters.values, opacities = this.parts.opacities;
  HEAPF32.set(values, this._parameterValuesPtr >> 2);
  HEAPF32.set(opacities, this._partOpacitiesPtr >> 2);
  _l2dw_model_update(this._handle);
  values.set(HEAPF32.subarray(this._parameterValuesPtr >> 2, (this._parameterValuesPtr >> 2) + values.length));
  opacities.set(HEAPF32.subarray(this._partOpacitiesPtr >> 2, (this._partOpacitiesPtr >> 2) + opacities.length));
};

L2dwModel.prototype.release = function () {
  if (this._handle) _l2dw_model_release(this._handle);
  this._handle = 0;
};

function l2dwBit(mask) {
  return function (flags) { return (flags & mask) === mask; };
}

// Software drawing into RGBA rows: new L2dwPainter(width, height); draw(model, transform, opacity)
// answers the changed regions [{x, y, width, height, rows}] (rows: straight-alpha RGBA8 that stay
// valid until the next call), none when nothing changed.
function L2dwPainter(width, height) {
  this._ptr = _l2dw_painter_create(width, height);
}
L2dwPainter.prototype.resize = function (width, height) { _l2dw_painter_resize(this._ptr, width, height); };
L2dwPainter.prototype.setStep = function (pixels) { _l2dw_painter_set_step(this._ptr, pixels); };
L2dwPainter.prototype.setTextures = function (textures) {
  _l2dw_painter_clear_textures(this._ptr);
  for (var i = 0; i < textures.length; ++i) {
    var t = textures[i];
    var ptr = _l2dw_painter_add_texture(this._ptr, t.width, t.height);
    if (ptr) {
      HEAPU8.set(t.data.subarray(0, t.width * t.height * 4), ptr);
      _l2dw_painter_finish_texture(this._ptr);
    }
  }
};
L2dwPainter.prototype._regions = function (at) {
  var t = at >> 2, count = HEAP32[t], out = [], offset = _l2dw_painter_rows(this._ptr);
  for (var i = 0; i < count; ++i) {
    var e = t + 1 + 4 * i, width = HEAP32[e + 2], height = HEAP32[e + 3];
    out.push({
      x: HEAP32[e], y: HEAP32[e + 1], width: width, height: height,
      rows: new Uint8ClampedArray(HEAPU8.buffer, offset, width * height * 4)
    });
    offset += width * height * 4;
  }
  return out;
};
L2dwPainter.prototype.draw = function (model, m, opacity) {
  if (!model || !model._handle) return [];
  return this._regions(_l2dw_painter_draw(this._ptr, model._handle, m[0], m[1], m[2], m[3], m[4], m[5], opacity));
};
L2dwPainter.prototype.clear = function () { return this._regions(_l2dw_painter_clear(this._ptr)); };
L2dwPainter.prototype.pixelsShaded = function () { return _l2dw_painter_pixels_shaded(this._ptr); };
L2dwPainter.prototype.release = function () {
  if (this._ptr) _l2dw_painter_release(this._ptr);
  this._ptr = 0;
};

var l2dwCore = {
  Version: {
    csmGetVersion: function () { return _l2dw_version() >>> 0; },
    csmGetLatestMocVersion: function () { return _l2dw_latest_moc_version(); },
    csmGetMocVersion: function (moc, buffer) {
      if (buffer) {
        var v = l2dwWithBytes(buffer, function (p, n) { return _l2dw_peek_version(p, n); });
        return v || 0;
      }
      return moc && moc._ptr ? moc.version : 0;
    }
  },
  Logging: {
    csmSetLogFunction: function (fn) { l2dwLogFunction = fn; },
    csmGetLogFunction: function () { return l2dwLogFunction; }
  },
  Moc: L2dwMoc,
  Model: L2dwModel,
  Painter: L2dwPainter,
  // Size of the module's memory in bytes (diagnostics and tests).
  _memoryBytes: function () { return HEAPU8.length; },
  _heapInUseBytes: function () { return _l2dw_heap_in_use() >>> 0; },
  Utils: {
    hasBlendAdditiveBit: l2dwBit(1 << 0),
    hasBlendMultiplicativeBit: l2dwBit(1 << 1),
    hasIsDoubleSidedBit: l2dwBit(1 << 2),
    hasIsInvertedMaskBit: l2dwBit(1 << 3),
    hasIsVisibleBit: l2dwBit(1 << 0),
    hasVisibilityDidChangeBit: l2dwBit(1 << 1),
    hasOpacityDidChangeBit: l2dwBit(1 << 2),
    hasDrawOrderDidChangeBit: l2dwBit(1 << 3),
    hasRenderOrderDidChangeBit: l2dwBit(1 << 4),
    hasVertexPositionsDidChangeBit: l2dwBit(1 << 5),
    hasBlendColorDidChangeBit: l2dwBit(1 << 6)
  }
};

(typeof globalThis !== 'undefined' ? globalThis : self).Live2DCubismCore = l2dwCore;
