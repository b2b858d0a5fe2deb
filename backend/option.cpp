// Options (stub until the option unit lands).
#include "option.h"

#include "pelora1.h"

SANE_Status InitOptions(My_Scanner*) { return SANE_STATUS_INVAL; }
void clearOptions(My_Scanner*) {}
SANE_String_Const* get_option_menu(const MenuEntry*, int) { return nullptr; }
SANE_Word* get_option_menu_reso(const ResolutionEntry*, int) { return nullptr; }
SANE_Status get_id_from_label(const MenuEntry*, const char*, int, int32_t*) { return SANE_STATUS_INVAL; }
int32_t get_scanmode_id(My_Scanner*, const char*) { return -1; }
int32_t get_scansrc_id(My_Scanner*, const char*) { return 0; }
int32_t get_reso_id(My_Scanner*, int32_t) { return -1; }
int32_t get_reso_from_id(My_Scanner*, int32_t) { return -1; }
int32_t get_colortype_from_scanmode(int32_t) { return -2; }
int SetupScanMode(My_Scanner*, int32_t) { return 0; }
const char* debug_option_string(int) { return "optUNKNOWN         "; }
SANE_Status my_control_get_option(My_Scanner*, SANE_Int, void*) { return SANE_STATUS_INVAL; }
SANE_Status my_control_set_option(My_Scanner*, SANE_Int, void*, SANE_Int*) { return SANE_STATUS_INVAL; }
int SetupInternalParameters(My_Scanner*) { return 0; }
int my_get_actual_scanarea(My_Scanner*) { return 0; }
SANE_Status my_sane_get_parameters(My_Scanner*, SANE_Parameters*) { return SANE_STATUS_GOOD; }
int get_current_skewAdjust_setting(My_Scanner*) { return 0; }
int get_current_sizeDetect_setting(My_Scanner*) { return 0; }
int get_current_multiFeedDetect_setting(My_Scanner*) { return 0; }
int get_current_autocrop_setting(My_Scanner*) { return 0; }
BlankRemovalSetting get_current_blankremoval_setting(My_Scanner*) { return {0, 0}; }
int32_t get_current_brightness_level(My_Scanner*) { return 0; }
int32_t get_current_contrast_level(My_Scanner*) { return 0; }
int32_t get_selected_duplex_type(My_Scanner*) { return 0; }
int32_t get_selected_paper_align_type(My_Scanner*) { return 1; }
int32_t get_selected_papersource(My_Scanner*) { return 1; }
