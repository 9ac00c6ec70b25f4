// Declarations for the macOS compile check only: the peripheral role of
// CoreBluetooth as our macOS backend uses it, with the types, values and
// signatures of Apple's public documentation. Never used by a real build.
#ifndef VESK_MACOS_CHECK_COREBLUETOOTH_COREBLUETOOTH_H_
#define VESK_MACOS_CHECK_COREBLUETOOTH_COREBLUETOOTH_H_

#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

// From here to NS_ASSUME_NONNULL_END every pointer that is not annotated is taken as nonnull, so
// only the ones marked nullable may be nil.
NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, CBManagerState) {
  // The values of CBManager's state property, numbered 0 to 5 in this order; code compares against
  // these names rather than the numbers.
  CBManagerStateUnknown = 0,
  CBManagerStateResetting = 1,
  CBManagerStateUnsupported = 2,
  CBManagerStateUnauthorized = 3,
  CBManagerStatePoweredOff = 4,
  CBManagerStatePoweredOn = 5,
};

typedef NS_ENUM(NSInteger, CBManagerAuthorization) {
  // Returned by CBManager's class property authorization, so it is read on the class without
  // creating a manager.
  CBManagerAuthorizationNotDetermined = 0,
  CBManagerAuthorizationRestricted = 1,
  CBManagerAuthorizationDenied = 2,
  CBManagerAuthorizationAllowedAlways = 3,
};

typedef NS_OPTIONS(NSUInteger, CBCharacteristicProperties) {
  // Single-bit flags combined with |; for example, Read | Notify is 0x02 | 0x10 = 0x12.
  CBCharacteristicPropertyBroadcast = 0x01,
  CBCharacteristicPropertyRead = 0x02,
  CBCharacteristicPropertyWriteWithoutResponse = 0x04,
  CBCharacteristicPropertyWrite = 0x08,
  CBCharacteristicPropertyNotify = 0x10,
  CBCharacteristicPropertyIndicate = 0x20,
};

typedef NS_OPTIONS(NSUInteger, CBAttributePermissions) {
  // Combined the same way and passed as the permissions of a mutable characteristic; for example,
  // Readable | Writeable is 0x03.
  CBAttributePermissionsReadable = 0x01,
  CBAttributePermissionsWriteable = 0x02,
  CBAttributePermissionsReadEncryptionRequired = 0x04,
  CBAttributePermissionsWriteEncryptionRequired = 0x08,
};

typedef NS_ENUM(NSInteger, CBATTError) {
  // The result handed to respondToRequest:withResult:, numbered as the Bluetooth ATT protocol's
  // error codes, with Success at 0.
  CBATTErrorSuccess = 0x00,
  CBATTErrorInvalidHandle = 0x01,
  CBATTErrorReadNotPermitted = 0x02,
  CBATTErrorWriteNotPermitted = 0x03,
  CBATTErrorInvalidPdu = 0x04,
  CBATTErrorInsufficientAuthentication = 0x05,
  CBATTErrorRequestNotSupported = 0x06,
  CBATTErrorInvalidOffset = 0x07,
  CBATTErrorInsufficientAuthorization = 0x08,
  CBATTErrorPrepareQueueFull = 0x09,
  CBATTErrorAttributeNotFound = 0x0A,
  CBATTErrorAttributeNotLong = 0x0B,
  CBATTErrorInsufficientEncryptionKeySize = 0x0C,
  CBATTErrorInvalidAttributeValueLength = 0x0D,
  CBATTErrorUnlikelyError = 0x0E,
  CBATTErrorInsufficientEncryption = 0x0F,
  CBATTErrorUnsupportedGroupType = 0x10,
  CBATTErrorInsufficientResources = 0x11,
};

// Keys of the dictionary that startAdvertising: takes.
extern NSString* const CBAdvertisementDataLocalNameKey;
extern NSString* const CBAdvertisementDataServiceUUIDsKey;

// Made from text by UUIDWithString: and read back as raw bytes through data or as text through
// UUIDString.
@interface CBUUID : NSObject <NSCopying>
+ (CBUUID*)UUIDWithString:(NSString*)theString;
@property(nonatomic, readonly) NSData* data;
@property(nonatomic, readonly) NSString* UUIDString;
@end

@interface CBAttribute : NSObject
@property(readonly, nonatomic) CBUUID* UUID;
// UUID is read-only; the mutable subclasses below set it once through their initialisers' type
// argument.
@end

@interface CBCharacteristic : CBAttribute
@property(readonly, nonatomic) CBCharacteristicProperties properties;
// properties is read-only here; a CBMutableCharacteristic fixes it when it is initialised.
@end

@interface CBMutableCharacteristic : CBCharacteristic
- (instancetype)initWithType:(CBUUID*)UUID
                  properties:(CBCharacteristicProperties)properties
                       value:(nullable NSData*)value
                 permissions:(CBAttributePermissions)permissions;
// Unlike properties, permissions can still be changed after initialisation.
@property(assign, readwrite, nonatomic) CBAttributePermissions permissions;
@end

@interface CBService : CBAttribute
@property(readonly, nonatomic) BOOL isPrimary;
// Read-only and nullable on CBService; CBMutableService redeclares it read-write so
// characteristics are attached after initWithType:primary:.
@property(readonly, nullable) NSArray<CBCharacteristic*>* characteristics;
@end

@interface CBMutableService : CBService
- (instancetype)initWithType:(CBUUID*)UUID primary:(BOOL)isPrimary;
// retain keeps the assigned array alive for as long as the service holds it.
@property(retain, readwrite, nullable) NSArray<CBCharacteristic*>* characteristics;
@end

@interface CBPeer : NSObject <NSCopying>
@property(readonly, nonatomic) NSUUID* identifier;
// The peer's identifier is an NSUUID, whose sixteen bytes getUUIDBytes: copies out.
@end

@interface CBCentral : CBPeer
@end

@interface CBATTRequest : NSObject
@property(readonly, nonatomic) CBCentral* central;
// The characteristic a request targets, and the byte offset into its value at which the request
// starts.
@property(readonly, nonatomic) CBCharacteristic* characteristic;
@property(readonly, nonatomic) NSUInteger offset;
// Copied on assignment; for a read, the delegate sets it before calling
// respondToRequest:withResult:, and for a write, it carries the bytes written.
@property(readwrite, copy, nullable) NSData* value;
@end

@interface CBManager : NSObject
@property(nonatomic, assign, readonly) CBManagerState state;
// A class property, the same for every manager.
@property(class, nonatomic, assign, readonly) CBManagerAuthorization authorization;
@end

@class CBPeripheralManager;

// Only the state update is required of a delegate; every method after @optional may be left out.
@protocol CBPeripheralManagerDelegate <NSObject>
@required
- (void)peripheralManagerDidUpdateState:(CBPeripheralManager*)peripheral;
// A write callback passes an array, so one call can carry several requests.
@optional
- (void)peripheralManager:(CBPeripheralManager*)peripheral
            didAddService:(CBService*)service
                    error:(nullable NSError*)error;
- (void)peripheralManagerDidStartAdvertising:(CBPeripheralManager*)peripheral
                                       error:(nullable NSError*)error;
- (void)peripheralManager:(CBPeripheralManager*)peripheral
    didReceiveReadRequest:(CBATTRequest*)request;
- (void)peripheralManager:(CBPeripheralManager*)peripheral
    didReceiveWriteRequests:(NSArray<CBATTRequest*>*)requests;
@end

@interface CBPeripheralManager : CBManager
@property(nonatomic, weak, nullable) id<CBPeripheralManagerDelegate> delegate;
- (instancetype)initWithDelegate:(nullable id<CBPeripheralManagerDelegate>)delegate
                           queue:(nullable dispatch_queue_t)queue;
- (void)addService:(CBMutableService*)service;
- (void)removeAllServices;
- (void)startAdvertising:(nullable NSDictionary<NSString*, id>*)advertisementData;
- (void)stopAdvertising;
- (void)respondToRequest:(CBATTRequest*)request withResult:(CBATTError)result;
// The delegate is weak, so its owner must keep it alive for as long as the manager calls it.
@end

NS_ASSUME_NONNULL_END

#endif  // VESK_MACOS_CHECK_COREBLUETOOTH_COREBLUETOOTH_H_
