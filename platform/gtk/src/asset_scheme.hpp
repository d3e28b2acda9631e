// The document scheme: answers every nuvolet:// request from the built-in asset table.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "nuvolet/assets.hpp"

namespace nuvolet::gtk {

// Registers the scheme on the context, as secure (local storage, fetch to the backend from a
// secure context) and CORS-enabled; every answer carries the content security `policy`. `table`
// must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const AssetTable* table, std::string policy);

}  // namespace nuvolet::gtk
