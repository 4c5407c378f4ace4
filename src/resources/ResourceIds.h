// Identifiers of the library's own resources: dialog templates, their controls, strings and
// pictures. Shared by the resource script and the windows that load them.
#pragma once

// Dialog templates.
#define IDD_DEVICE_MONITOR 8101
#define IDD_OPERATION_CONFIRM 8102
#define IDD_INPUT_PIN 8103

// Controls.
#define IDC_CONFIRM_PROMPT 9002
#define IDC_IMAGE 9003
#define IDC_CONFIRM_CANCEL 9004
#define IDC_PIN_PROMPT 9005
#define IDC_PIN_TRIES 9006
#define IDC_PIN_EDIT 9007
#define IDC_PIN_OK 9008
#define IDC_PIN_CANCEL 9009

// Icon and pictures. The icon is asked for but not carried.
#define IDI_TOKEN 9010
#define IDB_CONFIRM_IMAGE 9011
#define IDB_PIN_IMAGE 9012

// Strings.
#define IDS_INPUT_PIN 101
#define IDS_CONFIRM 103
#define IDS_CANCEL 104
#define IDS_CANCEL_COUNTDOWN 105
#define IDS_PIN_EMPTY 108
#define IDS_PIN_TRIES_LEFT 109
#define IDS_CONFIRM_VERIFY_PIN 122
#define IDS_CONFIRM_CHANGE_PIN 123
#define IDS_CONFIRM_SIGN 124
