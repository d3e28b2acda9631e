/*
 * Registration gives WebKit a heap record holding the table pointer and the policy; on_request
 * then looks each path up in that table and answers it from memory, or fails it as not found. The
 * record is deleted by the destroy callback given at registration, while the table is only pointed
 * to. An answer is built in layers, body, bytes, stream and response, and the handler drops its
 * own references once the request is finished.
 */
#include "asset_scheme.hpp"

#include <string>

#include "nuvolet/app_config.hpp"

namespace nuvolet::gtk {
namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", path ? path : "");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

struct Served {
  const AssetTable* table;
  std::string policy;  // the content security policy every answer carries
};

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* served = static_cast<const Served*>(user_data);
  const AssetTable* table = served->table;
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null or empty path is looked up as "/".
  std::optional<Asset> asset = lookup_asset(*table, path && *path ? path : "/");
  if (!asset) {
    finish_not_found(request, path);
    return;
  }

  // The bytes borrow the string's buffer instead of copying it, so the string has to live on the
  // heap: WebKit may still be reading the stream after this function returns. The free function
  // deletes it when the last reference to the bytes goes.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string content_type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", served->policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The headers are not released here, since the response took them over.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetTable* table, std::string policy) {
  const std::string scheme(kDocumentScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, new Served{table, std::move(policy)},
                                         [](gpointer served) { delete static_cast<Served*>(served); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace nuvolet::gtk
