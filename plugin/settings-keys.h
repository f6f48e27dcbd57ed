#pragma once

// The keys the transition's settings are stored under. Scene collections
// keep them, so a key is never renamed. (Collections saved by old versions
// may also carry "validInput", which nothing reads.)

// The clip and what its probe found.
inline constexpr const char *clip_path_key = "quorvelPath";
inline constexpr const char *hw_decode_key = "hw_decode";
inline constexpr const char *frame_count_key = "numberOfFrames"; // written back
// The clip the property sheet last counted, so it counts a clip only once.
inline constexpr const char *probed_path_key = "prevPath";
// Decode the clip once into memory before it is needed.
inline constexpr const char *preload_key = "preloadClip";
// Every picture through the scaler (not on the property sheet).
inline constexpr const char *cpu_conversion_key = "cpu_conversion";

// The cut point: a picture, or a time that names the picture starting then.
inline constexpr const char *cut_group_key = "cutPoint";
inline constexpr const char *cut_mode_key = "cutMode";
inline constexpr const char *cut_frame_key = "cutFrame";
inline constexpr const char *cut_time_key = "cutTimeMs";
// The values of cut_mode_key.
inline constexpr const char *cut_mode_picture = "picture";
inline constexpr const char *cut_mode_time = "time";

// The sound.
inline constexpr const char *sound_group_key = "soundGroup";
inline constexpr const char *clip_sound_key = "clipSound";
inline constexpr const char *clip_volume_key = "clipSoundVolume"; // percent
inline constexpr const char *clip_monitoring_key = "clipSoundMonitoring";
inline constexpr const char *scene_fade_key = "sceneSoundFade";

// The track matte.
inline constexpr const char *matte_group_key = "matteGroup";
inline constexpr const char *matte_layout_key = "matteLayout";
inline constexpr const char *matte_path_key = "mattePath";
inline constexpr const char *matte_invert_key = "matteInvert";
