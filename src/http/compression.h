#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/context.h"

namespace tarn::http {

/// Whether an Accept-Encoding value admits gzip: a comma-separated list of codings, each with an
/// optional ";q=" weight (0 to 1, at most three decimals), coding names and the "q" compared
/// without regard to case, blanks allowed around commas and semicolons, empty elements ignored.
/// "gzip" and its alias "x-gzip" admit it when named with a weight above 0; a weight of 0 on
/// either refuses it, even beside "*" or another entry; when neither is named, "*" with a
/// weight above 0 admits it. A value that does not follow this form admits nothing.
bool AcceptsGzip(std::string_view acceptEncoding);

/// Whether the request's Accept-Encoding fields, read as one list in their order, admit gzip.
/// No Accept-Encoding field admits nothing.
bool AcceptsGzip(const Request& req);

/// `body` as one gzip member (RFC 1952). Safe to call from any thread.
std::string Gzip(std::string_view body);

/// The smallest answer body that is compressed.
inline constexpr std::size_t kGzipMinBody = 1024;
/// The smallest body that is compressed on the worker pool instead of the I/O thread.
inline constexpr std::size_t kGzipOffThreadBody = 64 * 1024;

/// The compression layer: after the inner layers return, a success answer (2xx) of at least
/// kGzipMinBody bytes to a request whose Accept-Encoding admits gzip gets its body replaced by
/// Gzip of it, with "Content-Encoding: gzip" and "Vary: Accept-Encoding". Every other answer is
/// left as it is. Bodies of kGzipOffThreadBody bytes or more are compressed on `workers`, and
/// the request resumes on its own executor when that is done; an answer whose deadline has
/// already passed is not compressed (the server drops it anyway). `workers` must outlive every
/// request that runs through the layer.
HandlerFunc Compression(boost::asio::thread_pool& workers);

}  // namespace tarn::http
