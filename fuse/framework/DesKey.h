#ifndef XLQ_FUSE_FRAMEWORK_DESKEY_H
#define XLQ_FUSE_FRAMEWORK_DESKEY_H

// Key of the enciphered parameter containers. A build replaces it with
// -DXLQ_PARAM_DES_KEY="..."; the host may also pass its own key at run time.
// The key is never written to a log.
#ifndef XLQ_PARAM_DES_KEY
#define XLQ_PARAM_DES_KEY "QWV_MOLT_6403"
#endif

#endif
