// Visibility of the exported entry points of the four shared libraries.
// Everything else is built with hidden visibility.
#pragma once

#if defined(__GNUC__)
#define XLQ_EXPORT __attribute__((visibility("default")))
#else
#define XLQ_EXPORT
#endif
