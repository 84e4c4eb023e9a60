#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_NON_PCI_DEVICES_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_NON_PCI_DEVICES_H

/// The identity of a graphics device that is not itself a PCI device: a GPU
/// inside an SoC, published as a platform device from the device tree, and
/// a virtio GPU of a virtual machine, published as a virtio device under a
/// PCI device. Settled at discovery; nothing here is read per call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display_library/display_library.h"

namespace kernel {

/// True for the drivers of GPUs on a platform bus: v3d, vc4, panfrost,
/// panthor, lima, etnaviv, asahi, nouveau (Tegra), powervr, msm, msm_dpu
/// and adreno. A display controller's own driver (rockchip-drm, vc4-drm,
/// meson-drm ...) is none of them.
bool IsPlatformGpuDriver(std::string_view driver);

/// For the device of a DRM card that is a virtio GPU (on the virtio bus,
/// driver virtio_gpu, whose parent folder is a PCI device): that PCI
/// device's folder, whose identity the adapter takes. Nothing for any other
/// device.
std::optional<std::string> VirtioGpuPciParent(const std::string& deviceFolder);

/// The platform device a GPU card of `deviceFolder` (driver `driver`)
/// stands for: for a card of msm or msm_dpu, the Snapdragon display
/// controller, the platform device whose compatibles include "qcom,adreno"
/// when there is one (by the kernel's name, "/sys/devices/..."); else
/// `deviceFolder` itself.
std::string GpuDeviceOf(const std::string& deviceFolder, std::string_view driver);

/// A platform GPU's record, all but its position and display name: bus,
/// device and function 0, vendor 0; the name OF_COMPATIBLE_0, else the
/// driver's name; the driver path the device's folder; the extension the
/// driver's name; the PNP string MODALIAS; the UDID the PNP string with '\'
/// as '_', '_' and the folder's last part. Every text cut to its field.
AdapterInfoRecord PlatformGpuRecord(const std::string& deviceFolder, std::int32_t cardNumber);

/// A platform GPU's adapter ID: the unit address of its device's name (see
/// UnitAddressLow32) as a signed 32-bit number, else the card number.
std::int32_t PlatformAdapterId(std::string_view deviceName, std::int32_t cardNumber);

/// The device names a cooling device of the GPU at `deviceFolder` (any
/// path to it, "/sys/bus/platform/devices/fb000000.gpu") may be named
/// after: the device's own, and those of every device bound to its driver
/// (etnaviv's cores are devices of their own beside the one that has the
/// card).
std::vector<std::string> GpuDeviceNames(const std::string& deviceFolder);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_NON_PCI_DEVICES_H
