// Key of the scene detector's enciphered configuration containers. A build replaces
// it with -DXLQ_SCENE_DES_KEY="..." (CMake cache variable of the same name). The key
// is never written to a log.
#ifndef XLQ_SCENE_SCENEDESKEY_H
#define XLQ_SCENE_SCENEDESKEY_H

#ifndef XLQ_SCENE_DES_KEY
#define XLQ_SCENE_DES_KEY "QWV_MOLT_6403"
#endif

#endif
