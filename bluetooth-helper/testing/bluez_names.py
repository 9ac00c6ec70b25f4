"""The D-Bus names of bluetoothd: its bus name, its objects, and the
interfaces it serves and calls on an application."""

BLUEZ = "org.bluez"
BLUEZ_PATH = "/org/bluez"
ADAPTER_PATH = "/org/bluez/hci0"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
GATT_MANAGER = "org.bluez.GattManager1"
ADVERTISING_MANAGER = "org.bluez.LEAdvertisingManager1"
AGENT_MANAGER = "org.bluez.AgentManager1"
PROFILE_MANAGER = "org.bluez.ProfileManager1"
MEDIA = "org.bluez.Media1"
AGENT = "org.bluez.Agent1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
ADVERTISEMENT = "org.bluez.LEAdvertisement1"


def device_path(number, adapter=ADAPTER_PATH):
    return f"{adapter}/dev_AA_BB_CC_DD_EE_{int(number):02X}"
