// Scan-core binding (stub).
#include "qxsdkwrapper.h"

uint32_t qxsdkwrapper_Initialize(void*, uint8_t) { return QX_ERR_NOT_BOUND; }
uint32_t qxsdkwrapper_UnInitialize() { return 0; }
uint32_t qxsdkwrapper_EnumerateDevice(void*, void*) { return 0; }
uint32_t qxsdkwrapper_ReleaseDeviceList() { return 0; }
uint32_t qxsdkwrapper_SelectDevice(const QxDeviceSelect*) { return 1; }
uint32_t qxsdkwrapper_GetSelectedDevInfo(QxDeviceInfo*) { return 1; }
uint32_t qxsdkwrapper_CheckConnection() { return 0; }
uint32_t qxsdkwrapper_QueryDeviceCapabilities(int32_t, DevCapV1*) { return 1; }
uint32_t qxsdkwrapper_GetIccProfile(void*, void*) { return 1; }
uint32_t qxsdkwrapper_GetPushScanParameter(int32_t, PushScanParameter*) { return 1; }
uint32_t qxsdkwrapper_IsAdfInserted() { return 0; }
uint32_t qxsdkwrapper_StartScanning(ScanParam*) { return 1; }
uint32_t qxsdkwrapper_ReadImageData(ScannedBmpData*, int32_t*) { return 1; }
uint32_t qxsdkwrapper_AbortScanning() { return 0; }
uint32_t qxsdkwrapper_FreeImageData(int32_t) { return 0; }
uint32_t qxsdkwrapper_GetScanStatus() { return QX_ALLEND; }
uint32_t qxsdkwrapper_GetCurrentReceivedLines(int32_t) { return 0; }
QxBitmapImageInfo qxsdkwrapper_GetScanBitmapImageInfo() { return {}; }
