// The exit status of a run: 0, or the step that failed.
#pragma once

inline constexpr int kExitSuccess = 0;             // the new firmware was started
inline constexpr int kExitOpeningChannels = -1;    // an I2C channel could not be opened or bound
inline constexpr int kExitOpeningImage = -2;       // the image file refused, or the image does not fit the chip
inline constexpr int kExitGet = -3;                // the Get exchange failed
inline constexpr int kExitErasePageZero = -4;      // Extended Erase of page 0
inline constexpr int kExitEraseBatch = -5;         // Extended Erase of an erase batch
inline constexpr int kExitReadingImage = -6;       // reading the image file whole, before any byte is sent
inline constexpr int kExitWritingBlock = -7;       // Write Memory of a block
inline constexpr int kExitReadingBack = -8;        // Read Memory of a block for verification
inline constexpr int kExitVerify = -9;             // the block read back differs from the image
inline constexpr int kExitGo = -10;                // Go at the flash base
inline constexpr int kExitFlashDiffers = -11;      // --verify: the flash differs from the image
inline constexpr int kExitFirmwareSilent = -12;    // the started firmware does not answer at its address
inline constexpr int kExitBackup = -13;            // the backup could not be read or saved; nothing erased
