// The simulated Bluetooth platform.
