/* Host stand-in for the Android cutils library. The tuning library only needs to link
 * against it; it calls nothing from it. */
int platform_cutils_present_(void);
int platform_cutils_present_(void) { return 1; }
