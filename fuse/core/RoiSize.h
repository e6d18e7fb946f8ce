// Width and height of an image's region of interest (right and bottom exclusive), for any
// of the library's image types (they all place their region by m_nLeft, m_nTop, m_nRight
// and m_nBottom), given the image or a pointer to it.
#pragma once

template <class Image>
inline int RoiW(const Image& im) {
    return im.m_nRight - im.m_nLeft;
}
template <class Image>
inline int RoiH(const Image& im) {
    return im.m_nBottom - im.m_nTop;
}
template <class Image>
inline int RoiW(Image* im) {
    return RoiW(*im);
}
template <class Image>
inline int RoiH(Image* im) {
    return RoiH(*im);
}
